/*
 * Brings an approved provider archive into the local cache and returns its path only once its size
 * and SHA-256 match. A cached copy that passes is used without a transfer; otherwise the verified
 * start of the partial file is kept, space for the rest is checked and a range transfer fetches
 * it. Saved and new bytes feed one running digest in file order, which can spare the final check
 * another read. The partial file takes its final name only after that check. Transfer events and
 * failures are reworded for the player on the way out.
 */
#include "provider/download.h"

#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "core/http.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/utf8.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "provider/access_error.h"
#include "provider/client.h"
#include "provider/evidence.h"
#include "provider/resolve.h"
#include "core/capacity.h"
#include "transfer/file_hash.h"
#include "transfer/range_transfer.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

// 401 and 403 as well: an expired signed link is answered with them, and a
// fresh link follows.
bool transientProviderStatus(int status) { return status == 401 || status == 403 || transientHttpStatus(status); }

// A provider transfer's events as the player reads them.
ProgressUpdate providerTransferUpdate(const TransferEvent& e, const ClientArtifact& a) {
  // The general transfer text is the starting point; only the three events below replace its
  // message, and the other fields stay as they were.
  ProgressUpdate u = transferUpdate(e, a.displayName);
  switch (e.what) {
    case TransferEvent::What::SavedDamaged:
      u.message = "A damaged provider range was removed; resuming from the last verified byte…";
      break;
    case TransferEvent::What::Repairing:
      u.message = fmt::format("A provider range failed verification. Repairing it automatically ({} of {})…", e.count,
                              kProviderRangeRepairs);
      break;
    case TransferEvent::What::Waiting:
      u.message = fmt::format("{} is pacing this download. Retrying in {}…", a.provider, formatWait(e.wait));
      break;
    default:
      break;
  }
  return u;
}

TransferEvents providerEvents(const ProgressFunc& progress, const ClientArtifact& a) {
  if (!progress) return {};
  // The lambda keeps references, so `progress` and `a` must outlive the returned events. Both
  // callers use them only within their own call.
  return [&progress, &a](const TransferEvent& e) { progress(providerTransferUpdate(e, a)); };
}

// A provider transfer's failure as the player reads it; other errors pass
// unchanged.
Error providerTransferError(const Error& e) {
  using W = TransferFailure::What;
  const TransferFailure* f = e.as<TransferFailure>();
  if (f == nullptr) return e;
  switch (f->what) {
    case W::RangeContract:
      return Error("the original provider returned an invalid immutable download range");
    case W::StreamedMismatch:
      return kindError(ErrorKind::integrity, "provider range did not match the approved source checksum");
    case W::SavedMismatch:
      return kindError(ErrorKind::integrity, "provider range changed while it was saved to disk");
    case W::RollbackFailed:
      // This kind must carry a cause, as must RestartFailed and RepairsExhausted, because it is
      // dereferenced without a test.
      return withText("could not roll back a failed provider range: ", *e.cause());
    case W::RestartFailed:
      return withText("provider ignored resume and the partial file could not be reset: ", *e.cause());
    case W::RepairsExhausted: {
      // The cause may be a transfer failure too, so it goes through this function again. A
      // StreamedMismatch, for example, ends the message with the checksum text, and the translated
      // error stays attached as the cause.
      const Error cause = providerTransferError(*e.cause());
      return Error::withCause(fmt::format("provider range at {} failed integrity checks {}; the verified partial is "
                                          "safe to resume: {}",
                                          f->start, timesInWords(kProviderRangeRepairs), cause.message()),
                              cause);
    }
    case W::Unavailable:
      // A nonzero status means the provider answered, and the error is made from that status. With
      // zero there is no status to show, so the stored cause is used and must exist.
      return withText("the original provider stayed unavailable; the verified partial download is safe to resume: ",
                      f->status != 0
                          ? kindError(ErrorKind::upstream, fmt::format("provider returned HTTP {}", f->status))
                          : *e.cause());
    case W::WholeDifferentSize:
      return Error("provider ignored Range and returned a different archive size");
    case W::WholeEndedEarly:
      return Error("provider's full response ended before the approved archive size");
    case W::WholeChunkFailed:
      // Here `count` identifies the chunk that failed, while in a Repairing event it is the number
      // of the repair.
      return Error(fmt::format("provider full response failed immutable chunk {}", f->count));
    case W::WholeBeyondSize:
      return Error("provider returned bytes beyond the approved archive size");
    case W::WholeSizeMismatch:
      return kindError(ErrorKind::integrity, "provider full response did not match the approved archive size");
  }
  // Reached only by a value without a case above. Having no default lets a compiler warn when a
  // new kind is added.
  return e;
}

// The file's identity once its digest is known.
Status checkProviderIdentity(const fs::path& path, const ClientArtifact& a,
                             const std::function<Result<std::string>()>& digestOf) {
  // The size is compared first because it is cheap: a file of the wrong length is refused without
  // computing a digest. `digestOf` is a function for that reason, and it lets the caller choose
  // where the digest comes from.
  auto size = platform::regularFileSize(path);
  if (!size) return fail(size.error());
  if (*size != a.sourceSize) {
    return fail(kindError(ErrorKind::integrity, "provider archive size does not match the approved source identity"));
  }
  auto digest = digestOf();
  if (!digest) return fail(digest.error());
  // Hex digits may be in either case, so the comparison ignores it.
  if (!equalFoldASCII(*digest, a.sourceSHA))
    return fail(kindError(ErrorKind::integrity, "provider archive bytes do not match the approved source identity"));
  return {};
}

}  // namespace

std::string providerArchiveFileName(const ClientArtifact& a) {
  // The name comes from the content's digest, so archives with different bytes do not share a
  // cache file. Lower-casing gives one name however the digest was written.
  return toLowerASCII(a.sourceSHA) + "." + providerArchiveFormat(a.archiveFormat);
}

Status validateProviderArchiveIdentity(const fs::path& path, const ClientArtifact& a) {
  return checkProviderIdentity(path, a, [&] { return fileSHA256(path); });
}

Result<int64_t> verifiedProviderResumeOffset(const Context& ctx, const fs::path& partial, const ProgressFunc& progress,
                                             const ClientArtifact& a, BackgroundSha256* prefixDigest) {
  // The result is the offset where downloading goes on. The bytes before it also enter
  // `prefixDigest`, so the caller can continue that digest from the same point.
  return verifiedSavedChunks(ctx, partial, {.chunks = sourceChunkMap(a), .digests = a.sourceChunks},
                             providerEvents(progress, a), prefixDigest);
}

Result<fs::path> ensureProviderArchiveWithProgress(const Context& ctx, const Seams& seams, const fs::path& dataDir,
                                                   std::string_view baseURL, const ProgressFunc& progress,
                                                   const ProviderResolver& resolver, const ClientArtifact& a) {
  // This comes first because the digest and format become a file name below, and the sizes and
  // chunks steer the transfer.
  if (!validProviderArtifact(a)) return fail("approved provider archive has invalid immutable source evidence");
  if (auto st = ctx.check(); !st) return fail(st.error());
  const fs::path dir = dataDir / kProviderCacheFolder;
  if (auto st = platform::makeDirs(dir, 0700); !st) return fail(st.error());
  const fs::path finalPath = dir / providerArchiveFileName(a);

  // The cached file is hashed again on each call, since its name alone proves nothing about its
  // bytes. A missing file fails here as well and leads to the download.
  if (validateProviderArchiveIdentity(finalPath, a)) {
    reportBytes(progress, Stage::Cached, fmt::format("Using the verified provider copy of {}.", a.displayName), 0, 0);
    return finalPath;
  }
  (void)platform::removePath(finalPath);

  fs::path partial = finalPath;
  partial += ".partial";
  // The whole file's digest grows, in file order, from the bytes read back
  // after they were saved: the verified saved portion first, then each range
  // as its on-disk check reads it.
  BackgroundSha256 wholeDigest(kTransferDigestBacklog);
  // Must run before the transfer: the digest takes bytes in file order, and the saved portion
  // comes first.
  auto resumed = verifiedProviderResumeOffset(ctx, partial, progress, a, &wholeDigest);
  if (!resumed) return fail(resumed.error());
  const int64_t s = *resumed;

  reportBytes(
      progress, Stage::CheckingDownloadSpace,
      fmt::format("Checking space to download the remaining {} of {}…", playerBytes(a.sourceSize - s), a.displayName),
      s, a.sourceSize);
  // Only the missing part needs space. With 1000 bytes approved and 400 already verified, 600 are
  // asked for.
  if (auto st = requirePlayerCapacity(dir, a.sourceSize - s, "download this provider mod"); !st) {
    return fail(st.error());
  }

  std::unique_ptr<HttpClient> client = seams.providerClient ? seams.providerClient() : newProviderHTTPClient();
  const ProviderResolver resolve = resolver ? resolver : ProviderResolver(resolveProviderDownloadURL);
  RangeTransferPolicy policy;
  // The lambda refers to this function's arguments, which is fine because the policy is not used
  // after the call returns.
  policy.link = [&](const Context& c) { return resolve(c, baseURL, a); };
  policy.freshLinkAfterFailure = true;
  // A PlayerProviderAccess error from the resolver ends the transfer instead of being retried.
  policy.linkErrorIsFinal = [](const Error& e) { return e.as<PlayerProviderAccess>() != nullptr; };
  policy.headers = {{"User-Agent", programUserAgent()}};
  // Lets the transfer accept an answer that ignores the range and sends the complete file, which
  // the Whole… failures above describe.
  policy.wholeFile = true;
  policy.attempts = kProviderRequestAttempts;
  policy.repairs = kProviderRangeRepairs;
  policy.transientStatus = transientProviderStatus;
  // No Retry-After here: the provider's pace is the back-off's.
  policy.wait = [](const TransientFailure&, int attempt) {
    // The delay depends on the attempt number alone; the failure itself is ignored.
    return retryBackoff(attempt, std::chrono::seconds(2), kProviderMaxWait);
  };
  // `from` and `wholeDigest` belong together: the digest already holds exactly the first `s`
  // bytes. Starting elsewhere would make the final digest wrong even for a good file.
  const RangeTransferTarget target{.partial = partial,
                                   .chunks = sourceChunkMap(a),
                                   .digests = a.sourceChunks,
                                   .from = s,
                                   .wholeDigest = &wholeDigest};
  auto done = runRangeTransfer(ctx, seams, *client, target, policy, {.events = providerEvents(progress, a)});
  if (!done) return fail(providerTransferError(done.error()));

  reportBytes(progress, Stage::Verifying, fmt::format("Verifying the exact provider archive for {}…", a.displayName),
              a.sourceSize, a.sourceSize);
  // Every byte of a ranged download was read back from the file after its
  // flush and hashed on the way; a whole-file answer is read once more.
  auto st = checkProviderIdentity(partial, a, [&]() -> Result<std::string> {
    if (done->digestCoversFile) return wholeDigest.finishHex();
    // The context is passed so that a long read can be stopped, which is why the failure branch
    // below tests for its error.
    return fileSHA256(partial, &ctx);
  });
  if (!st) {
    // A stop by the context says nothing about the bytes, so the partial file stays for a later
    // resume. Any other failure removes it, since resuming from a file that failed the whole check
    // would fail again. Both conditions are needed: a mismatch found just as the context ends
    // still removes the file.
    if (auto ce = ctx.err(); ce && st.error().is(*ce)) return fail(st.error());
    (void)platform::removePath(partial);
    return fail(st.error());
  }
  // Both names are in the same folder, so the checked file appears under its final name in one
  // step. If this fails, the partial file is left in place. The folder sync that follows is best
  // effort, and its failure does not fail the download.
  if (auto st2 = platform::renamePath(partial, finalPath); !st2) return fail(st2.error());
  (void)platform::syncDir(dir);
  return finalPath;
}

}  // namespace cv
