/*
 * Keeps the owner's pairing, Nexus credentials, archive permit and transfer in one record that
 * changes only through a checked transition. The public methods that write take the lock and pass
 * a change to the private `change`, which applies it and drops the stop context when no transfer
 * runs. The data builds up in order: a lookup stores the credentials, a matching import reply
 * stores the permit, and only then can a transfer start.
 */
#include "launcher/owner_session.h"

#include <chrono>

#include "core/enum_names.h"
#include "core/text.h"
#include "owner/nexus_import.h"
#include "provider/nexus_download.h"

namespace cv::webui {

namespace {

bool transferRunning(const OwnerRecord& record) { return record.transfer.state == owner::NexusArchiveState::Running; }

// The panel shows the permitted file while it waits for a start.
owner::NexusArchiveStatus readyFor(const owner::NexusArchivePermit& permit, const Time& now) {
  owner::NexusArchiveStatus s = owner::readyNexusArchiveStatus();
  s.fileName = permit.fileName;
  s.bytesTotal = permit.sizeBytes;
  s.canonicalId = permit.canonicalID;
  s.updatedUtc = now;
  return s;
}

}  // namespace

int nexusArchivePhase(owner::NexusArchiveStage stage) {
  using S = owner::NexusArchiveStage;
  static constexpr EnumNumbers<S, 5> kPhases{
      {{S::Downloading, 1}, {S::Verifying, 2}, {S::Uploading, 3}, {S::Quarantine, 3}, {S::Ready, 4}}};
  return enumNumber(kPhases, stage, 0);
}

bool ownerChangeAllowed(const OwnerRecord& record, const OwnerChange& change) {
  using K = OwnerChange::Kind;
  switch (change.kind) {
    case K::PairingStarted:
    case K::CredentialsRemembered:
      return true;
    case K::PairingPolled:
      // A poll can return after another pairing has replaced the one it asked about; the differing
      // pairID keeps the late answer out.
      return record.pairing.pairID == change.pairID;
    case K::PermitCaptured:
    case K::TransferStarted:
      return !transferRunning(record);
    case K::TransferChanged:
      // After a second start has raised the generation to 2, an event carrying 1 is refused. So is
      // an event of the current generation once its transfer has stopped running.
      return transferRunning(record) && change.generation == record.transferGeneration;
  }
  return false;
}

bool applyOwnerChange(OwnerRecord& record, const OwnerChange& change, const Time& now) {
  using K = OwnerChange::Kind;
  if (!ownerChangeAllowed(record, change)) return false;
  switch (change.kind) {
    case K::PairingStarted:
    case K::PairingPolled:
      record.pairing = change.pairing;
      // Returns early because a pairing change leaves the transfer, and so its phase, as it was.
      return true;
    case K::CredentialsRemembered:
      record.credentials = change.credentials;
      // The held permit was matched against the previous lookup, so it is dropped with it. During
      // a transfer the permit and the panel stay, and only the credentials change.
      if (!transferRunning(record)) {
        record.permit = {};
        record.transfer = owner::idleNexusArchiveStatus();
      }
      break;
    case K::PermitCaptured:
      record.permit = change.permit;
      record.transfer = readyFor(change.permit, now);
      break;
    case K::TransferStarted:
      ++record.transferGeneration;
      record.transfer = change.transfer;
      break;
    case K::TransferChanged:
      owner::applyNexusArchiveEvent(record.transfer, change.event);
      record.transfer.updatedUtc = now;
      break;
  }
  // Recomputed after the switch because a reset, a start or an event may each have moved the
  // stage.
  record.transfer.phase = nexusArchivePhase(record.transfer.stage);
  return true;
}

// The caller must hold mu_, since this reads and writes record_ and stop_ without locking. A
// refused change leaves both alone.
bool OwnerSession::change(const OwnerChange& c) {
  if (!applyOwnerChange(record_, c, Time::now())) return false;
  if (!transferRunning(record_)) stop_.reset();
  return true;
}

void OwnerSession::startPairing(owner::OwnerPairingState next) {
  std::lock_guard lock(mu_);
  change({.kind = OwnerChange::Kind::PairingStarted, .pairing = std::move(next)});
}

bool OwnerSession::storePairingIf(const std::string& pairID, owner::OwnerPairingState next) {
  std::lock_guard lock(mu_);
  return change({.kind = OwnerChange::Kind::PairingPolled, .pairID = pairID, .pairing = std::move(next)});
}

void OwnerSession::rememberCredentials(const std::string& apiKey, const owner::NexusLookupResponse& response) {
  owner::NexusCredentialState next;
  next.apiKey = apiKey;
  next.projectID = response.project.projectId;
  next.files = owner::indexNexusFiles(response);
  next.expiresAt = Time::fromSystem(std::chrono::system_clock::now() + owner::kNexusCredentialLifetime);
  // The file index is built before the lock is taken, so other callers wait only for the store.
  std::lock_guard lock(mu_);
  change({.kind = OwnerChange::Kind::CredentialsRemembered, .credentials = std::move(next)});
}

Result<std::string> OwnerSession::capturePermit(const std::string& body) {
  auto relay = owner::readNexusImportReply(body, Time::now());
  if (!relay) return fail(relay.error());
  // A reply without a permit goes back to the caller and leaves the record unchanged.
  if (!relay->permit) return std::move(relay->body);
  std::lock_guard lock(mu_);
  // The match and the store below share one hold of the lock, so a new lookup cannot replace the
  // credentials between them.
  if (!owner::nexusPermitMatchesLookup(*relay->permit, record_.credentials, Time::now())) {
    return fail(Error("Cindervale archive capability did not match the locally selected Nexus file"));
  }
  // The result is ignored: if a transfer is running the permit is not stored, yet the caller still
  // gets the reply body.
  change({.kind = OwnerChange::Kind::PermitCaptured, .permit = *relay->permit});
  return std::move(relay->body);
}

Result<OwnerSession::Started> OwnerSession::startTransfer(int64_t projectID, int64_t fileID, const std::string& nxmURL,
                                                          const Context& stop) {
  std::lock_guard lock(mu_);
  // These are references into record_, not copies. They stay valid to the end because the lock is
  // held throughout and a TransferStarted change writes neither of them.
  const owner::NexusCredentialState& lookup = record_.credentials;
  const owner::NexusArchivePermit& permit = record_.permit;
  const Time now = Time::now();
  if (transferRunning(record_)) return fail(Error("another Nexus archive transfer is already running"));
  // An expiry equal to the present moment still passes; only an earlier one is refused. The
  // permit's expiry below follows the same rule.
  if (lookup.apiKey.empty() || lookup.expiresAt < now) {
    return fail(Error("the local Nexus credential expired; inspect the provider files again"));
  }
  auto file = lookup.files.find(fileID);
  // The end() test must come first, since later conditions dereference `file`. Name and size are
  // compared as well as the ids, so a permit that disagrees with the latest lookup is refused.
  if (file == lookup.files.end() || projectID != lookup.projectID || projectID != permit.projectID ||
      fileID != permit.fileID || file->second.fileName != permit.fileName ||
      file->second.sizeBytes != permit.sizeBytes || permit.expiresAt < now) {
    return fail(
        Error("index this exact Nexus file through the approved owner connection before acquiring its archive"));
  }
  std::optional<NexusDownloadAuthorization> authorization;
  if (!trimSpace(nxmURL).empty()) {
    auto parsed = parseNXMDownloadAuthorization(nxmURL, projectID, fileID, now);
    // A link that does not parse refuses the start before anything has been recorded.
    if (!parsed) return fail(parsed.error());
    authorization = *parsed;
  }

  Started out;
  out.job.apiKey = lookup.apiKey;
  out.job.projectID = lookup.projectID;
  out.job.file = file->second;
  out.job.permit = permit;
  out.job.authorization = authorization;
  owner::NexusArchiveStatus first = owner::startingNexusArchiveStatus();
  first.fileName = permit.fileName;
  first.bytesTotal = permit.sizeBytes;
  first.canonicalId = permit.canonicalID;
  first.providerPage = file->second.downloadPageUri;
  first.startedUtc = now;
  first.updatedUtc = now;
  change({.kind = OwnerChange::Kind::TransferStarted, .transfer = std::move(first)});
  stop_ = stop;
  // Read back from the record because `first` has been moved from, and the phase and generation
  // were set while the change was applied.
  out.status = record_.transfer;
  out.generation = record_.transferGeneration;
  return out;
}

void OwnerSession::updateTransfer(uint64_t generation, const owner::NexusArchiveEvent& event) {
  std::lock_guard lock(mu_);
  change({.kind = OwnerChange::Kind::TransferChanged, .generation = generation, .event = event});
}

bool OwnerSession::cancelTransfer() {
  std::optional<Context> stop;
  {
    std::lock_guard lock(mu_);
    // The context is copied out under the lock and cancelled after its release, so whatever the
    // cancellation sets off can call this session without blocking on mu_. The recorded status
    // does not change here.
    if (transferRunning(record_)) stop = stop_;
  }
  if (!stop) return false;
  stop->cancel();
  return true;
}

}  // namespace cv::webui
