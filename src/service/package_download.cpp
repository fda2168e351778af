/*
 * Keeps a cache of verified packages and fills it by range downloads that can resume. A call first
 * tries the cached file; failing that, it checks the saved partial file, downloads from the offset
 * up to which it verifies, validates the whole and renames it into place. The transfer code
 * fetches and repairs ranges, while the code here supplies limits and retry waits and rewords
 * events and failures for the player. The running whole-file digest fixes the order of steps: the
 * resume check feeds it, then the transfer, and it is read only after both.
 */
#include "service/package_download.h"
#include "service/package_download_checks.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/http_headers.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "core/capacity.h"
#include "core/url_redact.h"
#include "transfer/file_hash.h"
#include "service/catalog.h"
#include "service/package_extract.h"

namespace cv {

namespace fs = std::filesystem;

HttpClientOptions packageClientOptions() {
  return HttpClientOptions{.maxRedirects = 10,
                           .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPackageRequestLimit)};
}

bool validPackageChunkManifest(const ClientArtifact& a) {
  const ChunkMap map = packageChunkMap(a);
  // The map is checked before its chunk count is used, and that count must equal the number of
  // digests, so each chunk has one to verify against.
  if (!map.valid() || a.packageChunkSize > kMaxPackageChunkBytes) return false;
  if (static_cast<size_t>(map.chunkCount()) != a.packageChunks.size()) return false;
  return std::all_of(a.packageChunks.begin(), a.packageChunks.end(),
                     [](const std::string& d) { return isSHA256Hex(d); });
}

Clock::duration packageRetryDelay(const HttpResponse* response, int attempt) {
  return packageRetryDelay(response, attempt, std::chrono::system_clock::now());
}

Clock::duration packageRetryDelay(const HttpResponse* response, int attempt,
                                  std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // The server's own Retry-After wins over the backoff, which serves when there is no response, no
  // such header or one that cannot be read.
  if (response != nullptr) {
    if (auto header = response->headers.get("Retry-After")) {
      if (auto after = parseRetryAfter(*header)) {
        if (const auto* delay = std::get_if<seconds>(&*after)) {
          // A wait given in seconds is only capped: 120 becomes 60, and 0 means retry at once.
          return duration_cast<Clock::duration>(std::min(*delay, seconds(60)));
        }
        auto wait =
            duration_cast<Clock::duration>(saturatingDifference(std::get<system_clock::time_point>(*after), now));
        // A date becomes a wait counted from now: one already past still waits 1 second, and one
        // five minutes ahead waits 60.
        return std::clamp<Clock::duration>(wait, seconds(1), seconds(60));
      }
    }
  }
  return retryBackoff(attempt, seconds(2), seconds(30));
}

namespace {

Error packageDigestMismatch() {
  return kindError(ErrorKind::integrity,
                   "downloaded player package bytes do not match Cindervale's immutable package checksum");
}

// A package transfer's events as the player reads them.
ProgressUpdate packageTransferUpdate(const TransferEvent& e, const ClientArtifact& a) {
  ProgressUpdate u = transferUpdate(e, a.displayName);
  switch (e.what) {
    case TransferEvent::What::SavedDamaged:
      u.message = "A damaged saved range was removed; resuming from the last verified byte…";
      break;
    case TransferEvent::What::Repairing:
      u.message = fmt::format("A saved range failed verification. Repairing it automatically ({} of {})…", e.count,
                              kPackageRangeRepairs);
      break;
    case TransferEvent::What::Waiting:
      u.message = fmt::format("The download service is pacing this large package. Retrying in {}…", formatWait(e.wait));
      break;
    default:
      break;
  }
  return u;
}

TransferEvents packageEvents(const ProgressFunc& progress, const ClientArtifact& a) {
  // The returned function refers to the caller's progress and artifact without copying them, so it
  // must not outlive either. Without a progress receiver it is left empty.
  if (!progress) return {};
  return [&progress, &a](const TransferEvent& e) { progress(packageTransferUpdate(e, a)); };
}

// A package transfer's failure as the player reads it; other errors pass
// unchanged.
Error packageTransferError(const Error& e) {
  using W = TransferFailure::What;
  const TransferFailure* f = e.as<TransferFailure>();
  if (f == nullptr) return e;
  switch (f->what) {
    case W::RangeContract:
      return kindError(ErrorKind::upstream, "the player package server returned an invalid immutable download range");
    case W::StreamedMismatch:
      return kindError(ErrorKind::integrity, "downloaded range did not match Cindervale's immutable chunk checksum");
    case W::SavedMismatch:
      return kindError(ErrorKind::integrity, "downloaded range changed while being saved to disk");
    case W::RollbackFailed:
      // The cause is dereferenced here, for exhausted repairs and for an unavailable download with
      // status 0, so failures of these kinds must carry one.
      return withText("could not roll back a failed package range: ", *e.cause());
    case W::RepairsExhausted: {
      // The last failure goes through this same function first, so the outer message quotes the
      // player's wording, for instance that a range did not match its chunk checksum.
      const Error cause = packageTransferError(*e.cause());
      return Error::withCause(fmt::format("package range at {} failed integrity checks {}; the verified partial "
                                          "download is safe to resume: {}",
                                          f->start, timesInWords(kPackageRangeRepairs), cause.message()),
                              cause);
    }
    case W::Unavailable:
      if (f->status != 0) {
        return kindError(ErrorKind::upstream,
                         fmt::format("the package download stayed unavailable after retries (HTTP {}); the partial "
                                     "download is safe to resume",
                                     f->status));
      }
      return kindError(
          ErrorKind::upstream,
          fmt::format("the package download stayed unavailable; the partial download is safe to resume: {}",
                      e.cause()->message()),
          *e.cause());
    default:
      // A package is never taken whole from a 200 answer.
      return e;
  }
}

// The lock file inside the package against the artifact's pin.
Status validatePackageLock(const fs::path& path, const ClientArtifact& a) {
  auto zip = ZipArchive::open(path);
  if (!zip) return fail(zip.error());
  auto lock = readPackageLock(*zip);
  if (!lock) return fail(lock.error());
  // a.sha256 is compared with the archive digest written in the lock, not with the package file,
  // whose own digest is packageSHA.
  if (!equalFoldASCII(lock->canonicalID, a.canonicalID) || !equalFoldASCII(lock->archiveSHA256, a.sha256)) {
    return fail(
        kindError(ErrorKind::integrity, "downloaded package does not match the server's approved artifact pin"));
  }
  if (lock->mods.empty()) return fail("approved package contains no mod folders");
  return {};
}

}  // namespace

Status validatePackage(const fs::path& path, const ClientArtifact& a) {
  // The digest comes first, so the ZIP reader opens only a file whose bytes match packageSHA.
  auto digest = fileSHA256(path);
  if (!digest) return fail(digest.error());
  if (!equalFoldASCII(*digest, a.packageSHA)) return fail(packageDigestMismatch());
  return validatePackageLock(path, a);
}

Result<int64_t> verifiedResumeOffset(const Context& ctx, const fs::path& partial, const ProgressFunc& progress,
                                     const ClientArtifact& a, BackgroundSha256* prefixDigest) {
  // The offset and the digest belong together: prefixDigest ends up holding the bytes before the
  // returned offset, so a download that goes on with that digest must start exactly there.
  return verifiedSavedChunks(ctx, partial, {.chunks = packageChunkMap(a), .digests = a.packageChunks},
                             packageEvents(progress, a), prefixDigest);
}

Result<fs::path> ensurePackageWithProgress(const Context& ctx, const Seams& seams, const fs::path& dataDir,
                                           std::string_view baseURL, const ProgressFunc& progress,
                                           const ClientArtifact& a) {
  return ensurePackageWithChecks(ctx, seams, dataDir, baseURL, progress, a, {});
}

Result<fs::path> ensurePackageWithChecks(const Context& ctx, const Seams& seams, const fs::path& dataDir,
                                         std::string_view baseURL, const ProgressFunc& progress,
                                         const ClientArtifact& a, const PackageDownloadChecks& checks) {
  // The digests name the cache file and travel in a request header: only
  // well-formed digests are used.
  if (a.sizeBytes < 1 || a.sizeBytes > kMaxPackageBytes || !validPackageChunkManifest(a) || !isSHA256Hex(a.sha256) ||
      !isSHA256Hex(a.packageSHA)) {
    return fail("approved player package has an invalid immutable chunk manifest");
  }
  // A cancelled call stops here, before it creates or removes anything on disk.
  if (auto st = ctx.check(); !st) return fail(st.error());
  const fs::path dir = dataDir / "packages";
  if (auto st = platform::makeDirs(dir, 0755); !st) return fail(st.error());
  // Lower case gives one cache file however the digest's letters were written.
  const fs::path finalPath = dir / (toLowerASCII(a.sha256) + ".zip");

  // A failure here, a missing file included, only means the copy cannot be used: the error is
  // dropped, the file is removed and the package is fetched.
  if (validatePackage(finalPath, a)) {
    reportBytes(progress, Stage::Cached, fmt::format("Using the verified local copy of {}.", a.displayName), 0, 0);
    return finalPath;
  }
  if (auto st = platform::removePath(finalPath); !st && !isNotExist(st.error())) return fail(st.error());

  fs::path partial = finalPath;
  partial += ".partial";
  // The whole file's digest grows, in file order, from the bytes read back
  // after they were saved: the verified saved portion first, then each range
  // as its on-disk check reads it.
  BackgroundSha256 wholeDigest(kTransferDigestBacklog);
  auto resumed = verifiedResumeOffset(ctx, partial, progress, a, &wholeDigest);
  if (!resumed) return fail(resumed.error());
  // With 64 MiB of a 100 MiB package verified, s is 64 MiB, and both the space check and the
  // transfer deal with the remaining 36 MiB.
  int64_t s = *resumed;

  reportBytes(
      progress, Stage::CheckingDownloadSpace,
      fmt::format("Checking space to download the remaining {} of {}…", playerBytes(a.sizeBytes - s), a.displayName), s,
      a.sizeBytes);
  if (auto st = requirePlayerCapacity(dir, a.sizeBytes - s, "download this verified mod"); !st) return fail(st.error());

  const std::string url = endpoint(baseURL, a.packageURL);
  // endpoint() returns a reference it cannot resolve unchanged, so one without a scheme ends here.
  // The URL is redacted before it enters the message.
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    return fail(Error(fmt::format("parse {}: {}", quote(redactedURL(url)), parsed.error().message())));
  }

  reportBytes(progress, Stage::Downloading, fmt::format("Downloading {}…", a.displayName), s, a.sizeBytes);
  // Without a client of the operation's own, this download makes one: its
  // connections are reused across its ranges and closed when it ends.
  std::optional<HttpClient> ownClient;
  const HttpClient* client = seams.packageClient;
  if (client == nullptr) client = &ownClient.emplace(packageClientOptions());
  const std::string tag = toLowerASCII(a.packageSHA);
  RangeTransferPolicy policy;
  policy.link = [&url](const Context&) -> Result<std::string> { return url; };
  // If-Match asks the server to answer only while the file still has this digest as its entity
  // tag, so ranges fetched on different runs belong to one package. HTTP wants the tag in double
  // quotes.
  policy.headers = {{"If-Match", "\"" + tag + "\""}};
  policy.entityTag = tag;
  policy.attempts = kPackageRequestAttempts;
  policy.repairs = kPackageRangeRepairs;
  // A transport error has no response, and the null pointer then leads to the plain backoff.
  policy.wait = [](const TransientFailure& f, int attempt) { return packageRetryDelay(f.response, attempt); };
  const RangeTransferTarget target{.partial = partial,
                                   .chunks = packageChunkMap(a),
                                   .digests = a.packageChunks,
                                   .from = s,
                                   .wholeDigest = &wholeDigest};
  const RangeTransferListener listener{.events = packageEvents(progress, a),
                                       .beforeRangeCheck = checks.beforeRangeCheck};
  // The partial file is not removed on this path, so the next call can resume from its verified
  // chunks.
  if (auto done = runRangeTransfer(ctx, seams, *client, target, policy, listener); !done) {
    return fail(packageTransferError(done.error()));
  }

  reportBytes(progress, Stage::Verifying, fmt::format("Verifying the exact package identity for {}…", a.displayName),
              a.sizeBytes, a.sizeBytes);
  // Every byte was read back from the file after its flush and hashed on
  // the way; the size shows that nothing lies beyond them.
  const std::string whole = wholeDigest.finishHex();
  auto size = platform::fileSizeAt(partial);
  if (!size) return fail(size.error());
  // Starts as a mismatch and is replaced only when digest and size both fit, so the lock is not
  // read from wrong bytes. A file one byte too long fails even with the right digest.
  Status valid = fail(packageDigestMismatch());
  if (equalFoldASCII(whole, a.packageSHA) && *size == a.sizeBytes) valid = validatePackageLock(partial, a);
  // When the chunks match but the whole does not, a kept partial file would pass the resume check
  // and fail here again, so it is removed and the next call starts over.
  if (!valid) {
    (void)platform::removePath(partial);
    return fail(valid.error());
  }
  // The final name is given only after validation. Syncing the directory afterwards is a best
  // effort: its failure is ignored, since the package is already in place.
  if (auto st = platform::renamePath(partial, finalPath); !st) return fail(st.error());
  (void)platform::syncDir(dir);
  return finalPath;
}

}  // namespace cv
