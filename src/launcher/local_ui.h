// The object behind the local server: the services that own the launcher
// state shared by every request handler and background worker, each under
// its own lock, and the flows that span them. No lock is held across
// network or disk work, while the cross-process operation lock is taken, or
// while another service is called. Every background worker enters `work`
// (only while the launcher is open) and takes its context from there, so
// closing both refuses new work and cancels running work.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "core/seams.h"
#include "owner/archive_state.h"
#include "state/active_state.h"
#include "state/operation_lock.h"
#include "launcher/operation_record.h"
#include "launcher/owner_session.h"
#include "launcher/player_nexus_service.h"
#include "launcher/player_operation.h"
#include "launcher/work_scope.h"

namespace cv::webui {

// The outcome of a connect request, turned into the answer by the handler.
struct ConnectOutcome {
  int status = 202;
  std::string error;
  OperationStatus record;
};

class LocalUI {
 public:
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
  std::function<bool()> gameRunning;
  std::chrono::steady_clock::duration lifecyclePoll = std::chrono::seconds(2);
  std::chrono::steady_clock::duration lifecycleGrace = std::chrono::seconds(300);
  // Empty: provider downloads use the provider client (public addresses on
  // port 443 only); tests reach their local fake provider through another.
  std::function<std::unique_ptr<HttpClient>()> providerClient;
  // The waits of each owner archive transfer (between connection attempts
  // and inspection polls); replaceable before a transfer starts.
  Seams nexusArchiveSeams;

  WorkScope work;
  PlayerOperation operation;
  PlayerNexusService playerNexus;
  OwnerSession ownerSession;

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

  // ---- Player operation --------------------------------------------------
  // Runs `work` under the operation lock unless the UI is closing.
  Status withOperationLock(const OperationWork& work);
  ConnectOutcome connect(const std::string& tenant, const std::string& server, const std::string& gameDir);
  // Watches the game for `set` when it asks for automatic deactivation,
  // replacing the running watch, unless a newer connect began.
  void startGameWatch(const std::optional<ActiveState>& set, uint64_t generation);
  // Removes the managed mods (the deactivate endpoint).
  Status deactivate();

  // ---- Owner archive transfer ---------------------------------------------
  // Starts the transfer of the permitted file in the background, with the
  // one-time authorization of `nxmURL` when it is not blank. Every error is a
  // refusal of the start.
  Result<owner::NexusArchiveStatus> beginNexusArchive(int64_t projectID, int64_t fileID, const std::string& nxmURL);

 private:
  void runConnect(const Context& ctx, const std::string& tenant, const std::string& server, const std::string& gameDir,
                  uint64_t generation);
  // The game watch of `generation` on its own thread, when `set` asks for
  // one; `succeeded`, when set, is recorded first under the same check.
  void launchGameWatch(const std::optional<ActiveState>& set, uint64_t generation,
                       const std::optional<OperationChange>& succeeded);

  std::function<void()> shutdown_;
  std::once_flag shutdownOnce_;
  std::mutex closersMu_;
  std::vector<std::thread> closers_;
};

}  // namespace cv::webui
