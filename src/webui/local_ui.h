// The object behind the local server: the launcher state shared by every
// request handler and background worker, with its locks.
//
// Lock order: workMu first, then operationMu, then lifecycleMu; or workMu,
// then nexusMu (read briefly and released), then archiveMu. pairingMu and
// playerNexusMu are taken alone. No lock is
// held across network or disk work or while the cross-process operation lock
// is taken. Every background worker registers in `work` (only while the UI is
// not closing) and takes its context from `workContext`, so closing both
// refuses new work and cancels running work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/seams.h"
#include "core/timefmt.h"
#include "owner/archive_state.h"
#include "owner/archive_transfer.h"
#include "owner/nexus_lookup.h"
#include "owner/pairing.h"
#include "provider/access_error.h"
#include "provider/player_nexus.h"
#include "service/progress.h"
#include "state/active_state.h"
#include "state/operation_lock.h"

namespace cv::webui {

// The status of the one player operation, polled by the page.
struct OperationStatus {
  std::string state;
  Stage stage = Stage::None;
  std::string message;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  int64_t overallBytesDone = 0;
  int64_t overallBytesTotal = 0;
  std::string itemName;
  int itemIndex = 0;
  int itemCount = 0;
  std::string authorizationKind;
  std::string authorizationPage;
  std::string authorizationBy;
  int64_t authorizationMod = 0;
  int64_t authorizationFile = 0;
  std::string retryTenant;
  std::string retryServer;
  Time startedUtc;
  Time updatedUtc;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using S = OperationStatus;
    return std::make_tuple(
        field("state", &S::state), field("stage", &S::stage), field("message", &S::message),
        field("bytesDone", &S::bytesDone), field("bytesTotal", &S::bytesTotal),
        field("overallBytesDone", &S::overallBytesDone), field("overallBytesTotal", &S::overallBytesTotal),
        field("itemName", &S::itemName, OmitEmpty), field("itemIndex", &S::itemIndex, OmitEmpty),
        field("itemCount", &S::itemCount, OmitEmpty), field("authorizationKind", &S::authorizationKind, OmitEmpty),
        field("authorizationPage", &S::authorizationPage, OmitEmpty),
        field("authorizationProvider", &S::authorizationBy, OmitEmpty),
        field("authorizationProjectId", &S::authorizationMod, OmitEmpty),
        field("authorizationFileId", &S::authorizationFile, OmitEmpty),
        field("retryTenantSlug", &S::retryTenant, OmitEmpty), field("retryServerSlug", &S::retryServer, OmitEmpty),
        field("startedUtc", &S::startedUtc), field("updatedUtc", &S::updatedUtc));
  }
};

// "Cindervale Player is closing safely", compared by identity.
const Error& errClosing();

// Counts work in flight; `wait` returns when the count is zero.
class WorkGroup {
 public:
  void add();
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

// The outcome of a connect request, turned into the answer by the handler.
struct ConnectOutcome {
  int status = 202;
  std::string error;
  OperationStatus record;
};

class LocalUI {
 public:
  using Probe = std::function<bool()>;

  // The data folder, the service origin in use and the action that stops
  // the HTTP server.
  LocalUI(std::filesystem::path root, std::string api, std::function<void()> shutdown);
  // Closes (cancels and drains every worker) and joins the closer threads.
  ~LocalUI();
  LocalUI(const LocalUI&) = delete;
  LocalUI& operator=(const LocalUI&) = delete;

  const std::filesystem::path root;
  const std::string api;

  // Replaceable before any worker starts (tests shorten the times and drive a
  // fake game process).
  Probe gameRunning;
  std::chrono::steady_clock::duration lifecyclePoll = std::chrono::seconds(2);
  std::chrono::steady_clock::duration lifecycleGrace = std::chrono::seconds(300);
  // The clock of the player's Nexus access (key lifetime, authorization
  // expiries).
  std::function<Time()> clock;
  // The Nexus API the player's access asks (https, path prefix /v1).
  std::string nexusAPIBase;
  // Empty: provider downloads use the provider client (public addresses on
  // port 443 only); tests reach their local fake provider through another.
  std::function<std::unique_ptr<HttpClient>()> providerClient;

  // ---- Closing -----------------------------------------------------------
  // Marks the UI as closing and cancels every background worker.
  void beginClose();
  // beginClose, stop the game watch, wait until all work has ended.
  void close();
  bool isClosing();
  // The quit request: beginClose now; close and the shutdown action (once)
  // on a new thread.
  void quit();
  // Runs the shutdown action at most once.
  void shutdownOnce();
  // A context for the service calls of one request: cancelled when the UI
  // closes.
  Context requestContext();

  // ---- Player operation --------------------------------------------------
  // Runs `work` under the operation lock unless the UI is closing.
  Status withOperationLock(const OperationWork& work);

  // The record, or the idle record before the first connect.
  OperationStatus currentOperation();
  ConnectOutcome connect(const std::string& tenant, const std::string& server, const std::string& gameDir);
  // True when a cancellable operation was asked to stop.
  bool cancelOperation();

  void setOperationProgress(const std::string& state, const ProgressUpdate& update);
  void setOperationCancelled(const std::string& message);
  // The operation waits for the player's provider access: the request of a
  // PlayerProviderAccess error, with that error's text.
  void setProviderAuthorization(const PlayerProviderAccess& access);
  uint64_t generation();

  // ---- Game watch ----------------------------------------------------------
  void startGameWatch(const std::optional<ActiveState>& set, uint64_t generation);
  void stopGameWatch();
  // Removes the managed mods (the deactivate endpoint).
  Status deactivate();

  // ---- Player Nexus access ----------------------------------------------------
  // The key and the one-time authorizations live only here, in memory; they
  // never go into an answer, a log line or a file.

  // Replaces the whole access: this key for 8 hours, no authorizations.
  void acceptPlayerNexusKey(const std::string& apiKey);
  // Stores the file's one-time authorization (replacing an earlier one) while
  // the key is active. False, with nothing stored, when it has expired.
  bool addPlayerNexusAuthorization(int64_t projectID, int64_t fileID, const NexusDownloadAuthorization& authorization);
  // The provider resolver of the player's preparations: "nexus-local"
  // artifacts through Nexus with the player's access (a PlayerProviderAccess
  // error when it is missing or not enough), all others through the service.
  Result<std::string> resolvePlayerProviderURL(const Context& ctx, std::string_view base,
                                               const ClientArtifact& artifact);

  // ---- Owner companion -----------------------------------------------------
  // The records below hold secrets (poll secret, access token, API key,
  // archive ticket): they live only here, in memory, and never go into an
  // answer, a log line or a file.
  owner::OwnerPairingState ownerPairing();
  void setOwnerPairing(owner::OwnerPairingState next);
  // Stores `next` only while the held pairing still has `pairID` (a pairing
  // started or cleared meanwhile is kept). True when stored.
  bool storeOwnerPairingIf(const std::string& pairID, owner::OwnerPairingState next);
  void clearOwnerPair();

  owner::NexusCredentialState nexusCredentials();
  // Replaces the credential record with the key and the lookup's files for
  // two hours, then resets the archive transfer to idle unless one is running.
  void rememberNexusCredentials(const std::string& apiKey, const owner::NexusLookupResponse& response);

  owner::NexusArchiveStatus nexusArchiveStatus();
  owner::NexusArchivePermit nexusArchivePermit();

  // ---- Owner archive transfer -----------------------------------------------
  // The waits of each transfer (between connection attempts and inspection
  // polls); replaceable before a transfer starts (tests shorten them).
  Seams nexusArchiveSeams;

  // The service's import reply as the page may see it: an archive capability
  // for the file of the last lookup becomes the permit (unless a transfer
  // runs) and loses its ticket.
  Result<std::string> captureNexusArchivePermit(const std::string& body);
  // Starts the transfer of the permitted file in the background, with the
  // one-time authorization of `nxmURL` when it is not blank. Every error is a
  // refusal of the start.
  Result<owner::NexusArchiveStatus> beginNexusArchive(int64_t projectID, int64_t fileID, const std::string& nxmURL);
  // Applies one change to the transfer record under its lock.
  void updateNexusArchive(const owner::NexusArchiveChange& change);
  // Asks a running transfer to stop; true when one was running.
  bool cancelNexusArchive();

 private:
  void setOperationProgressLocked(const std::string& state, const ProgressUpdate& update);
  void runConnect(const Context& ctx, const std::string& tenant, const std::string& server, const std::string& gameDir,
                  uint64_t generation);
  void finishConnect(const std::optional<ActiveState>& active, uint64_t generation);

  void startGameWatchLocked(const std::optional<ActiveState>& set, uint64_t generation);
  void watchGameAndDeactivate(const Context& ctx, const ActiveState& set, uint64_t generation);
  bool activeStillExpected(const ActiveState& set);
  bool waitLifecycle(const Context& ctx);
  void setGameWatchOperation(const ActiveState& set, uint64_t generation, const std::string& state, Stage stage,
                             const std::string& message);

  std::function<void()> shutdown_;
  std::once_flag shutdownOnce_;

  std::mutex workMu_;
  WorkGroup work_;
  Context workContext_;
  bool closing_ = false;

  std::shared_mutex operationMu_;
  uint64_t operationGeneration_ = 0;
  OperationStatus operation_;
  std::optional<Context> operationStop_;

  std::mutex lifecycleMu_;
  std::optional<Context> lifecycleStop_;

  std::shared_mutex pairingMu_;
  owner::OwnerPairingState pairing_;

  std::shared_mutex nexusMu_;
  owner::NexusCredentialState nexus_;

  std::shared_mutex playerNexusMu_;
  PlayerNexusAccess playerNexus_;

  std::shared_mutex archiveMu_;
  owner::NexusArchivePermit archive_;
  owner::NexusArchiveStatus archiveOp_ = owner::idleNexusArchiveStatus();
  std::optional<Context> archiveStop_;

  std::mutex closersMu_;
  std::vector<std::thread> closers_;
};

}  // namespace cv::webui
