/*
 * Carries out one archive transfer and defines how its progress changes the record the page polls.
 * transfer() prepares the cache folder, downloads, verifies, uploads and waits for the inspection,
 * stopping at the first error. It reports through `update` and holds no record itself;
 * applyNexusArchiveEvent turns each event into field changes. runNexusArchive wraps transfer() and
 * closes the run with one final event. Files left in the cache folder let a later run skip
 * finished work.
 */
#include "owner/archive_transfer.h"

#include "core/capacity.h"
#include "core/enum_names.h"
#include "owner/archive_download.h"
#include "owner/archive_handoff.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "provider/nexus_api.h"
#include "state/config.h"

namespace cv::owner {

namespace fs = std::filesystem;

namespace {

constexpr EnumNames<NexusArchiveState, 7> kStateNames{{
    {NexusArchiveState::Idle, "idle"},
    {NexusArchiveState::Ready, "ready"},
    {NexusArchiveState::Running, "running"},
    {NexusArchiveState::Succeeded, "succeeded"},
    {NexusArchiveState::AuthorizationRequired, "authorization_required"},
    {NexusArchiveState::Cancelled, "cancelled"},
    {NexusArchiveState::Failed, "failed"},
}};

// "authorizing" is the stage a run starts in while it asks for a delivery link; "authorize" is
// where it stopped because the owner must supply a new authorization.
constexpr EnumNames<NexusArchiveStage, 8> kStageNames{{
    {NexusArchiveStage::Idle, "idle"},
    {NexusArchiveStage::Ready, "ready"},
    {NexusArchiveStage::Authorizing, "authorizing"},
    {NexusArchiveStage::Downloading, "downloading"},
    {NexusArchiveStage::Verifying, "verifying"},
    {NexusArchiveStage::Uploading, "uploading"},
    {NexusArchiveStage::Quarantine, "quarantine"},
    {NexusArchiveStage::Authorize, "authorize"},
}};

}  // namespace

std::string_view nexusArchiveStateName(NexusArchiveState state) { return enumName(kStateNames, state); }
std::optional<NexusArchiveState> nexusArchiveStateNamed(std::string_view name) { return enumNamed(kStateNames, name); }
std::string_view nexusArchiveStageName(NexusArchiveStage stage) { return enumName(kStageNames, stage); }
std::optional<NexusArchiveStage> nexusArchiveStageNamed(std::string_view name) { return enumNamed(kStageNames, name); }

// A folder for each file ID keeps files of the same name apart and lets a later run find its
// partial: project 12, file 345 gives provider-cache/nexus/12/345.
fs::path nexusArchiveCacheDir(const fs::path& dataDir, int64_t projectID, int64_t fileID) {
  return dataDir / kNexusCacheFolder / kNexusCacheSubfolder / std::to_string(projectID) / std::to_string(fileID);
}

NexusArchiveStatus readyNexusArchiveStatus() {
  return {.state = NexusArchiveState::Ready,
          .stage = NexusArchiveStage::Ready,
          .message = "The exact provider file is authorized for direct companion transfer."};
}

NexusArchiveStatus startingNexusArchiveStatus() {
  return {.state = NexusArchiveState::Running,
          .stage = NexusArchiveStage::Authorizing,
          .message = "Requesting a short-lived Nexus delivery link…"};
}

// Fields an event does not concern keep their values, so the digest and job ID outlive later
// steps. `state` changes in the last four cases only; until then the record stays Running as
// startingNexusArchiveStatus set it.
void applyNexusArchiveEvent(NexusArchiveStatus& s, const NexusArchiveEvent& e) {
  using W = NexusArchiveEvent::What;
  using Stage = NexusArchiveStage;
  switch (e.what) {
    case W::DownloadStarted:
      s.stage = Stage::Downloading;
      s.message = e.message;
      break;
    case W::Downloading:
      s.stage = Stage::Downloading;
      s.bytesDone = e.done;
      s.bytesTotal = e.total;
      s.attempt = e.attempt;
      s.message = e.message;
      break;
    // The count restarts while the total stays: after a 500-byte download the record reads 0 of
    // 500.
    case W::VerifyStarted:
      s.stage = Stage::Verifying;
      s.bytesDone = 0;
      s.message = e.message;
      break;
    // These events are sent without a message, so copying it would blank the text VerifyStarted
    // set.
    case W::Verifying:
      s.stage = Stage::Verifying;
      s.bytesDone = e.done;
      s.bytesTotal = e.total;
      break;
    case W::Verified:
      s.stage = Stage::Uploading;
      s.bytesDone = 0;
      s.archiveSha256 = e.archiveSha256;
      s.message = e.message;
      break;
    case W::Uploading:
      s.stage = Stage::Uploading;
      s.bytesDone = e.done;
      s.bytesTotal = e.total;
      s.message = e.message;
      break;
    case W::Uploaded:
      s.stage = Stage::Quarantine;
      s.bytesDone = e.done;
      s.jobId = e.jobId;
      s.message = e.message;
      break;
    case W::Inspecting:
      s.stage = Stage::Quarantine;
      s.message = e.message;
      break;
    case W::Succeeded:
      s.state = NexusArchiveState::Succeeded;
      s.stage = Stage::Ready;
      s.bytesDone = e.done;
      s.message = e.message;
      break;
    case W::AuthorizationRequired:
      s.state = NexusArchiveState::AuthorizationRequired;
      s.stage = Stage::Authorize;
      s.providerPage = e.providerPage;
      s.message = e.message;
      break;
    // Stage and byte count stay as they are, here and on failure, to show where the run ended.
    case W::Cancelled:
      s.state = NexusArchiveState::Cancelled;
      s.message = e.message;
      break;
    case W::Failed:
      s.state = NexusArchiveState::Failed;
      s.message = e.message;
      break;
  }
}

namespace {

using What = NexusArchiveEvent::What;

// The transfer's steps; an error ends it as failed or cancelled.
Status transfer(const Context& ctx, const Seams& seams, const NexusArchiveJob& job, const NexusArchiveUpdate& update,
                bool& needsAuthorization) {
  const NexusArchivePermit& permit = job.permit;
  const int64_t size = permit.sizeBytes;
  const fs::path dir = nexusArchiveCacheDir(job.dataDir, job.projectID, permit.fileID);
  if (auto st = platform::makeDirs(dir, 0700); !st) {
    return fail(withText("could not create the private Nexus download cache: ", st.error()));
  }
  // The name is UTF-8; the system's own form of it (UTF-16 on Windows)
  // must name one entry of the cache folder and nothing else.
  const fs::path finalPath = dir / pathFromText(permit.fileName);
  // A name such as "a/b.7z" would have the parent dir/a, and an absolute name would replace `dir`
  // altogether; both fail the first test. The second catches a name that does not survive the
  // conversion unchanged.
  if (finalPath.parent_path() != dir || pathText(finalPath.filename()) != permit.fileName) {
    return fail(Error("the Nexus archive name was not safe for local storage"));
  }
  fs::path partial = finalPath;
  partial += ".part";

  // A failed size query gives the same empty result as no regular file.
  const auto regularSize = [](const fs::path& path) {
    auto size = platform::regularFileSize(path);
    return size ? *size : std::nullopt;
  };
  // Only the exact size skips the download. Size proves nothing about content, so a reused archive
  // still goes through the verification below.
  if (regularSize(finalPath) != size) {
    // An earlier run's verified archive is reused; anything else goes.
    if (auto st = platform::removePath(finalPath); !st && !isNotExist(st.error())) return st;
    update({.what = What::DownloadStarted, .message = "Downloading the exact Nexus provider archive…"});
    const int64_t have = regularSize(partial).value_or(0);
    // Room is asked for the remainder only: with 400 of 1000 bytes in the partial, 600 more are
    // needed.
    if (have < size) {
      if (auto st = requirePlayerCapacity(dir, size - have, "download this Nexus archive"); !st) return st;
    }
    NexusLinkResolver resolve = [&](const Context& c) -> Result<std::vector<std::string>> {
      auto links = resolveNexusDownloadLinks(c, nexusAPIClient(), job.apiBase, job.apiKey, job.projectID, permit.fileID,
                                             job.authorization, kProgramVersion);
      // The error is replaced by one that carries the looked-up file's download page; other errors
      // pass through unchanged.
      if (!links && links.error().as<NexusAuthorizationRequired>() != nullptr) {
        return fail(nexusAuthorizationRequiredError(job.file.downloadPageUri));
      }
      return links;
    };
    NexusDownloadProgress progress = [&](int64_t done, int64_t total, int attempt, const std::string& message) {
      update({.what = What::Downloading, .done = done, .total = total, .attempt = attempt, .message = message});
    };
    auto got = downloadNexusArchive(ctx, seams, nexusArchiveClient(), partial, finalPath, size, resolve, progress);
    if (!got) {
      // This flag is how runNexusArchive tells a missing authorization from an ordinary failure.
      // No other step sets it.
      if (got.error().as<NexusAuthorizationRequired>() != nullptr) needsAuthorization = true;
      return got;
    }
  }

  update({.what = What::VerifyStarted, .message = "Verifying the complete archive and its structure locally…"});
  auto digest = verifyNexusArchive(
      ctx, finalPath, size, [&](int64_t done) { update({.what = What::Verifying, .done = done, .total = size}); });
  if (!digest) {
    // Only a finished check that found the bytes wrong condemns the archive.
    // A pass cut short by a cancel (or the program closing) proved nothing:
    // the complete download stays and the next start verifies it again.
    if (!ctx.done() && errorKind(digest.error()) != ErrorKind::cancelled) (void)platform::removePath(finalPath);
    return fail(digest.error());
  }

  update({.what = What::Verified,
          .message = "Local verification passed. Uploading through the private owner relay…",
          .archiveSha256 = *digest});
  auto jobID = uploadNexusArchive(
      ctx, job.origin, finalPath,
      [&](int64_t done) {
        update({.what = What::Uploading,
                .done = done,
                .total = size,
                .message = "Uploading the verified archive to Cindervale quarantine…"});
      },
      permit);
  // On a failed upload the archive stays in the cache, so the next run finds it at full size and
  // goes straight to verification.
  if (!jobID) return fail(jobID.error());

  (void)platform::removePath(finalPath);
  // The local copy is removed once the service has returned a job ID, so a run after a failed
  // inspection has to download again.
  update({.what = What::Uploaded,
          .done = size,
          .message = "Upload secured. Cindervale is inspecting and staging the archive…",
          .jobId = *jobID});
  return waitForCompanionPreparation(
      ctx, seams, job.origin, permit.ticket, *jobID,
      [&](const std::string&, const std::string& message) { update({.what = What::Inspecting, .message = message}); });
}

}  // namespace

// Sends exactly one closing event on each path. A needed authorization is tested before
// cancellation, so it is reported even if the context has ended meanwhile.
void runNexusArchive(const Context& ctx, const Seams& seams, const NexusArchiveJob& job,
                     const NexusArchiveUpdate& update) {
  bool needsAuthorization = false;
  Status st = transfer(ctx, seams, job, update, needsAuthorization);
  if (st) {
    update({.what = What::Succeeded,
            .done = job.permit.sizeBytes,
            .message = std::string("Archive approved and package-ready in ") + kServiceLibraryPage + "."});
    return;
  }
  if (needsAuthorization) {
    update({.what = What::AuthorizationRequired,
            .message = kArchiveAuthorizeMessage,
            .providerPage = job.file.downloadPageUri});
    return;
  }
  // A cancel can surface as some other error from the step it interrupted, so the context is asked
  // as well as the error's kind.
  if (ctx.done() || errorKind(st.error()) == ErrorKind::cancelled) {
    update({.what = What::Cancelled, .message = kArchiveCancelledMessage});
  } else {
    update({.what = What::Failed, .message = st.error().message()});
  }
}

}  // namespace cv::owner
