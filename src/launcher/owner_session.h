// The owner's session with this launcher: the pairing with the service, the
// Nexus credential of the last lookup, the archive permit and the archive
// transfer, under one lock. They hold secrets (poll secret, access token,
// API key, archive ticket): these live only here, in memory, and never go
// into an answer, a log line or a file. Every change goes through
// applyOwnerChange.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "owner/archive_state.h"
#include "owner/archive_transfer.h"
#include "owner/nexus_lookup.h"
#include "owner/pairing.h"

namespace cv::webui {

struct OwnerRecord {
  owner::OwnerPairingState pairing;
  owner::NexusCredentialState credentials;
  owner::NexusArchivePermit permit;
  owner::NexusArchiveStatus transfer = owner::idleNexusArchiveStatus();
  uint64_t transferGeneration = 0;  // counts started transfers
};

struct OwnerChange {
  enum class Kind : uint8_t {
    PairingStarted,         // a new pairing replaces the held one
    PairingPolled,          // a poll's result, only over the pairing it polled
    CredentialsRemembered,  // a lookup; the archive panel resets unless a transfer runs
    PermitCaptured,         // an archive capability, unless a transfer runs
    TransferStarted,        // unless one runs
    TransferChanged,        // an event of the running transfer of `generation`
  };
  Kind kind = Kind::PairingStarted;
  std::string pairID;  // PairingPolled
  owner::OwnerPairingState pairing;
  owner::NexusCredentialState credentials;
  owner::NexusArchivePermit permit;
  owner::NexusArchiveStatus transfer;  // TransferStarted: the first record
  uint64_t generation = 0;
  owner::NexusArchiveEvent event;  // TransferChanged
};

// The transfer panel's step marker of a stage: authorizing 0, downloading 1,
// verifying 2, uploading and quarantine 3, ready 4 (idle and authorize 0).
int nexusArchivePhase(owner::NexusArchiveStage stage);

bool ownerChangeAllowed(const OwnerRecord& record, const OwnerChange& change);
// Applies `change` at `now` when allowed; false when refused.
bool applyOwnerChange(OwnerRecord& record, const OwnerChange& change, const Time& now);

class OwnerSession {
 public:
  owner::OwnerPairingState pairing() { return read(&OwnerRecord::pairing); }
  void startPairing(owner::OwnerPairingState next);
  // Stores `next` only while the held pairing still has `pairID` (a pairing
  // started or cleared meanwhile is kept). True when stored.
  bool storePairingIf(const std::string& pairID, owner::OwnerPairingState next);

  owner::NexusCredentialState credentials() { return read(&OwnerRecord::credentials); }
  // Holds the key and the lookup's files for two hours.
  void rememberCredentials(const std::string& apiKey, const owner::NexusLookupResponse& response);

  owner::NexusArchiveStatus archiveStatus() { return read(&OwnerRecord::transfer); }
  owner::NexusArchivePermit archivePermit() { return read(&OwnerRecord::permit); }
  // The service's import reply as the page may see it: an archive capability
  // for the file of the last lookup becomes the permit (unless a transfer
  // runs) and loses its ticket.
  Result<std::string> capturePermit(const std::string& body);

  // A transfer about to start: its job and the record the start answers.
  struct Started {
    owner::NexusArchiveJob job;
    owner::NexusArchiveStatus status;
    uint64_t generation = 0;
  };
  // Checks the request against the lookup and the permit and records the
  // start under `stop`, with the one-time authorization of `nxmURL` when it
  // is not blank. Every error is a refusal of the start.
  Result<Started> startTransfer(int64_t projectID, int64_t fileID, const std::string& nxmURL, const Context& stop);
  // Applies one event of the transfer of `generation`.
  void updateTransfer(uint64_t generation, const owner::NexusArchiveEvent& event);
  // Asks a running transfer to stop; true when one was running.
  bool cancelTransfer();

 private:
  bool change(const OwnerChange& change);
  // A copy of one part of the record, taken under the lock.
  template <class T>
  T read(T OwnerRecord::*part) {
    std::lock_guard lock(mu_);
    return record_.*part;
  }

  std::mutex mu_;
  OwnerRecord record_;
  std::optional<Context> stop_;
};

}  // namespace cv::webui
