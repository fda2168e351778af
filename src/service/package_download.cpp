#include "service/package_download.h"
#include "service/package_download_checks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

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
#include "service/catalog.h"
#include "service/package_extract.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBuffer = 1 << 20;
constexpr size_t kTransientBodyDiscard = 4096;
constexpr int64_t kWritebackStep = 1 << 20;
// Received ranges that may wait for their on-disk check while the next one
// streams in.
constexpr size_t kRangesInCheck = 2;
// Unhashed bytes each background digest may hold before its feeder waits.
constexpr size_t kDigestBacklog = 8u << 20;

void reportBytes(const ProgressFunc& progress, Stage stage, std::string message, int64_t done, int64_t total) {
  if (!progress) return;
  ProgressUpdate u;
  u.stage = stage;
  u.message = std::move(message);
  u.bytesDone = done;
  u.bytesTotal = total;
  progress(u);
}

// The digest of `length` bytes at `offset` (or everything from `offset` when
// `toEnd`). With `alsoInto`, each piece read is passed on to it as well, in
// file order. With `ctx`, stops with its error between two reads.
Result<std::string> hashFileRange(const fs::path& path, int64_t offset, int64_t length, bool toEnd,
                                  BackgroundSha256* alsoInto = nullptr, const Context* ctx = nullptr) {
  auto file = platform::File::openRead(path);
  if (!file) return fail(file.error());
  file->adviseSequential();
  Sha256 hash;
  std::string buf;
  int64_t done = 0;
  while (toEnd || done < length) {
    if (ctx != nullptr) {
      if (auto st = ctx->check(); !st) return fail(st.error());
    }
    size_t want = toEnd ? kReadBuffer : static_cast<size_t>(std::min<int64_t>(kReadBuffer, length - done));
    std::optional<Error> readError;
    buf.resize_and_overwrite(want, [&](char* p, size_t) -> size_t {
      auto n = file->readAt(p, want, offset + done);
      if (!n) {
        readError = n.error();
        return 0;
      }
      return *n;
    });
    if (readError) return fail(*readError);
    if (buf.empty()) break;
    hash.update(buf);
    done += static_cast<int64_t>(buf.size());
    if (alsoInto != nullptr) alsoInto->updateMoved(std::exchange(buf, alsoInto->spareBuffer()));
  }
  if (!toEnd && done < length) return failf("saved package range has {} of {} bytes", done, length);
  return hash.finishHex();
}

// --- One range -----------------------------------------------------------------

bool transientStatus(int status) {
  switch (status) {
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool acceptRange(const HttpResponse& r, int64_t s, int64_t e, const ClientArtifact& a) {
  if (r.status != 206) return false;
  auto cr = r.headers.get("Content-Range");
  if (!cr) return false;
  auto range = parseContentRange(*cr);
  if (!range || range->start != s || range->end != e || range->total != a.sizeBytes) return false;
  if (r.contentLength != e - s + 1) return false;
  auto etag = r.headers.get("ETag");
  return etag && equalFoldASCII(entityTagDigest(*etag), a.packageSHA);
}

}  // namespace

HttpClientOptions packageClientOptions() {
  return HttpClientOptions{.maxRedirects = 10,
                           .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPackageRequestLimit)};
}

namespace {

// Checks received ranges on a worker thread while the next range streams in.
// Only ranges whose streamed digest already matched their chunk come here
// (a corrupted delivery is repaired before the next range is requested).
// For each range, in file order: flush the file and close it, read the
// range back from the file and hash it, and compare the read-back digest
// with the chunk's. The bytes read back also feed the whole-file digest, so
// that it covers exactly the ranges that verified.
// After a failure the worker passes over the ranges queued behind it (the
// caller cuts the file back to the failed range) until every outcome has
// been collected.
class ChunkChecker {
 public:
  struct Job {
    int64_t start = 0;
    int64_t length = 0;
    platform::File file;  // the partial file as the range was written to it
    std::string chunkDigest;
  };
  struct Outcome {
    int64_t start = 0;
    int64_t end = 0;  // one past the range
    std::optional<Error> failure;
  };

  ChunkChecker(const fs::path& partial, BackgroundSha256& wholeDigest, const std::function<void(int64_t)>& beforeCheck)
      : partial_(partial), wholeDigest_(wholeDigest), beforeCheck_(beforeCheck), worker_([this] { run(); }) {}
  ~ChunkChecker() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  ChunkChecker(const ChunkChecker&) = delete;
  ChunkChecker& operator=(const ChunkChecker&) = delete;

  void submit(Job job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
      ++pending_;
    }
    cv_.notify_all();
  }
  // Submitted ranges whose outcome has not been collected yet.
  size_t pending() const {
    std::lock_guard lk(mu_);
    return pending_;
  }
  // True once a range has failed, until its outcome and those of the ranges
  // behind it are collected: a range streaming now would be cut away.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // The oldest finished outcome, if any.
  std::optional<Outcome> poll() {
    std::lock_guard lk(mu_);
    if (done_.empty()) return std::nullopt;
    return collect();
  }
  // The oldest outcome; waits for it. Only while pending() > 0.
  Outcome next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !done_.empty(); });
    return collect();
  }

 private:
  Outcome collect() {
    Outcome o = std::move(done_.front());
    done_.pop_front();
    if (--pending_ == 0) failed_ = false;
    return o;
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping with nothing left
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      const bool skip = failed_ || stopping_;
      lk.unlock();
      Outcome o{job.start, job.start + job.length, std::nullopt};
      if (skip) {
        (void)job.file.close();
        o.failure = Error("an earlier range failed verification");
      } else {
        o.failure = check(job);
      }
      job = Job();
      lk.lock();
      if (o.failure) failed_ = true;
      done_.push_back(std::move(o));
      cv_.notify_all();
    }
  }

  // The first failure wins, in the order in which the download decides (the
  // streamed digest, which comes between the read-back and its comparison,
  // is known to match).
  std::optional<Error> check(Job& job) {
    if (beforeCheck_) beforeCheck_(job.start);
    std::optional<Error> failure;
    if (auto st = job.file.syncData(); !st) failure = st.error();
    if (auto st = job.file.close(); !st && !failure) failure = st.error();
    if (failure) return failure;
    wholeDigest_.mark();
    auto onDisk = hashFileRange(partial_, job.start, job.length, false, &wholeDigest_);
    if (!onDisk) {
      failure = onDisk.error();
    } else if (!equalFoldASCII(*onDisk, job.chunkDigest)) {
      failure = kindError(ErrorKind::integrity, "downloaded range changed while being saved to disk");
    }
    if (failure) wholeDigest_.rollback();
    return failure;
  }

  const fs::path& partial_;
  BackgroundSha256& wholeDigest_;
  const std::function<void(int64_t)>& beforeCheck_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::deque<Outcome> done_;
  size_t pending_ = 0;
  bool stopping_ = false;
  std::atomic<bool> failed_{false};
  std::thread worker_;
};

// How one range ended on the receiving side: handed to the checker, worth
// repairing (the file is cut back to the range start by the caller), final,
// or abandoned because an earlier range failed its check.
struct RangeResult {
  enum Kind { Checking, Repair, Final, Abandoned } kind = Checking;
  std::optional<Error> error;
};

// The outcome of a range known to fail on the receiving side (wrong length
// or a streamed digest that differs from the chunk's), decided at once and
// with the same precedence as the checker's: flush, close, length, read-back,
// streamed digest.
Error failedRangeOutcome(platform::File& file, const fs::path& partial, int64_t start, int64_t length,
                         std::optional<Error> lengthFailure) {
  std::optional<Error> failure;
  if (auto st = file.syncData(); !st) failure = st.error();
  if (auto st = file.close(); !st && !failure) failure = st.error();
  if (!failure && lengthFailure) failure = std::move(lengthFailure);
  if (!failure) {
    if (auto onDisk = hashFileRange(partial, start, length, false); !onDisk) failure = onDisk.error();
  }
  if (failure) return *failure;
  return kindError(ErrorKind::integrity, "downloaded range did not match Cindervale's immutable chunk checksum");
}

RangeResult finalResult(Error e) { return {RangeResult::Final, std::move(e)}; }

class RangeFetcher {
 public:
  RangeFetcher(const Context& ctx, const Seams& seams, const HttpClient& client, const std::string& url,
               const fs::path& partial, const ProgressFunc& progress, const ClientArtifact& a, ChunkChecker& checker)
      : ctx_(ctx),
        seams_(seams),
        client_(client),
        url_(url),
        partial_(partial),
        progress_(progress),
        a_(a),
        checker_(checker) {}

  RangeResult fetch(int64_t s, int64_t e);

 private:
  enum class Mode { None, Transient, Rejected, OpenFailed, Copy };

  const Context& ctx_;
  const Seams& seams_;
  const HttpClient& client_;
  const std::string& url_;
  const fs::path& partial_;
  const ProgressFunc& progress_;
  const ClientArtifact& a_;
  ChunkChecker& checker_;
};

RangeResult RangeFetcher::fetch(int64_t s, int64_t e) {
  static const Error stopTransfer("transfer stopped by the package download");
  const int64_t expected = e - s + 1;
  const std::string chunkDigest = a_.packageChunks[static_cast<size_t>(packageChunkMap(a_).chunkAt(s))];

  HttpRequest req;
  req.method = "GET";
  req.url = url_;
  req.headers.set("Accept-Encoding", "identity");
  req.headers.set("Range", fmt::format("bytes={}-{}", s, e));
  req.headers.set("If-Match", "\"" + toLowerASCII(a_.packageSHA) + "\"");

  for (int attempt = 0; attempt < kPackageRequestAttempts; ++attempt) {
    Mode mode = Mode::None;
    HttpResponse response;
    std::optional<Error> openError, copyError;
    size_t discarded = 0;
    int64_t copied = 0;
    platform::File file;
    auto streamed = std::make_unique<BackgroundSha256>(kDigestBacklog);
    bool abandoned = false;
    DownloadProgressWriter writer;
    writer.total = a_.sizeBytes;
    writer.written = writer.lastSent = s;
    writer.name = a_.displayName;
    writer.progress = progress_;
    int64_t stored = 0, kicked = 0;
    writer.writer = [&](std::string_view data) -> DownloadWriteResult {
      if (auto st = file.writeAll(data); !st) return {0, st.error()};
      stored += static_cast<int64_t>(data.size());
      // Let the disk work while the network does: the flush at the end of
      // the range then waits only for the last few pieces.
      if (stored - kicked >= kWritebackStep) {
        file.startWriteback(s + kicked, stored - kicked);
        kicked = stored;
      }
      streamed->update(data);
      return {data.size(), std::nullopt};
    };

    HttpSink sink;
    sink.onResponse = [&](const HttpResponse& r) -> Status {
      response = r;
      if (transientStatus(r.status)) {
        mode = Mode::Transient;
        return {};
      }
      if (!acceptRange(r, s, e, a_)) {
        mode = Mode::Rejected;
        return fail(stopTransfer);
      }
      auto f = platform::File::openWrite(partial_, 0600, s == 0);
      if (!f) {
        mode = Mode::OpenFailed;
        openError = f.error();
        return fail(stopTransfer);
      }
      file = std::move(*f);
      mode = Mode::Copy;
      return {};
    };
    sink.onData = [&](std::string_view data) -> Status {
      if (mode == Mode::Transient) {
        discarded += data.size();
        return discarded >= kTransientBodyDiscard ? fail(stopTransfer) : Status{};
      }
      if (mode != Mode::Copy) return fail(stopTransfer);
      // Bytes already buffered must not outlive a cancellation.
      if (auto ce = ctx_.err()) return fail(*ce);
      // An earlier range failed its check: this one will be cut away.
      if (checker_.failed()) {
        abandoned = true;
        return fail(stopTransfer);
      }
      // One byte more than the range may pass, so that an over-long body shows.
      const int64_t room = expected + 1 - copied;
      std::string_view take = data.substr(0, static_cast<size_t>(std::min<int64_t>(room, data.size())));
      auto w = writer.write(take);
      copied += static_cast<int64_t>(w.written);
      if (w.error) {
        copyError = *w.error;
        return fail(stopTransfer);
      }
      if (take.size() < data.size()) return fail(stopTransfer);
      return {};
    };

    auto sent = client_.send(ctx_, req, sink);
    const bool stoppedByUs = !sent && sent.error().is(stopTransfer);

    if (mode == Mode::None || mode == Mode::Transient) {
      if (auto ce = ctx_.err()) return finalResult(sent ? *ce : sent.error().is(*ce) ? sent.error() : *ce);
      const bool isStatus = mode == Mode::Transient;
      if (!isStatus && sent) {
        // A finished exchange always delivers its reply; treat the impossible
        // case like a transport failure.
        sent = fail(Error("the package server sent no reply"));
      }
      if (attempt == kPackageRequestAttempts - 1) {
        if (isStatus) {
          return finalResult(kindError(
              ErrorKind::upstream,
              fmt::format("the package download stayed unavailable after retries (HTTP {}); the partial download is "
                          "safe to resume",
                          response.status)));
        }
        return finalResult(
            kindError(ErrorKind::upstream,
                      fmt::format("the package download stayed unavailable; the partial download is safe to resume: {}",
                                  sent.error().message()),
                      sent.error()));
      }
      const auto wait = packageRetryDelay(isStatus ? &response : nullptr, attempt);
      reportBytes(progress_, Stage::Downloading,
                  fmt::format("The download service is pacing this large package. Retrying in {}…", formatWait(wait)),
                  s, a_.sizeBytes);
      if (auto st = seams_.waitFor(ctx_, wait); !st) return finalResult(st.error());
      continue;
    }
    if (mode == Mode::Rejected) {
      return finalResult(
          kindError(ErrorKind::upstream, "the player package server returned an invalid immutable download range"));
    }
    if (mode == Mode::OpenFailed) return finalResult(*openError);

    // Mode::Copy: the receiving side's failures come first; the flush, the
    // length and the digests are the checker's.
    std::optional<Error> failure = copyError;
    if (!failure && !sent && !stoppedByUs) failure = sent.error();
    if (failure || abandoned) {
      (void)file.close();
      if (failure) return {RangeResult::Repair, *failure};
      return {RangeResult::Abandoned, std::nullopt};
    }
    // The streamed digest is known as soon as the last byte has arrived (the
    // background digest keeps pace): a corrupted delivery is repaired before
    // the next range is requested. Only the read-back is left to the checker.
    std::optional<Error> lengthFailure;
    if (copied != expected || writer.written != e + 1) {
      lengthFailure = Error(fmt::format("range stopped at {} of {} bytes", copied, expected));
    }
    if (lengthFailure || !equalFoldASCII(streamed->finishHex(), chunkDigest)) {
      return {RangeResult::Repair, failedRangeOutcome(file, partial_, s, expected, std::move(lengthFailure))};
    }
    ChunkChecker::Job job;
    job.start = s;
    job.length = expected;
    job.file = std::move(file);
    job.chunkDigest = chunkDigest;
    checker_.submit(std::move(job));
    return {};
  }
  return finalResult(Error("the package download stayed unavailable"));  // not reached
}

}  // namespace

// --- Public operations ------------------------------------------------------------

bool validPackageChunkManifest(const ClientArtifact& a) {
  const ChunkMap map = packageChunkMap(a);
  if (!map.valid() || a.packageChunkSize > kMaxPackageChunkBytes) return false;
  if (static_cast<size_t>(map.chunkCount()) != a.packageChunks.size()) return false;
  return std::all_of(a.packageChunks.begin(), a.packageChunks.end(),
                     [](const std::string& d) { return isSHA256Hex(d); });
}

DownloadWriteResult DownloadProgressWriter::write(std::string_view data) {
  DownloadWriteResult r = writer(data);
  written += static_cast<int64_t>(r.written);
  if (progress && (written - lastSent >= kDownloadProgressStep || (total > 0 && written >= total))) {
    lastSent = written;
    reportBytes(progress, Stage::Downloading, fmt::format("Downloading {}…", name), written, total);
  }
  return r;
}

std::string formatWait(Clock::duration d) {
  using namespace std::chrono;
  const double secs = duration_cast<duration<double>>(d).count();
  const auto whole = static_cast<int64_t>(std::llround(secs));
  if (whole < 60) return fmt::format("{}s", whole);
  if (whole < 3600) return fmt::format("{}m{}s", whole / 60, whole % 60);
  return fmt::format("{}h{}m{}s", whole / 3600, whole / 60 % 60, whole % 60);
}

Clock::duration packageRetryDelay(const HttpResponse* response, int attempt) {
  return packageRetryDelay(response, attempt, std::chrono::system_clock::now());
}

Clock::duration packageRetryDelay(const HttpResponse* response, int attempt,
                                  std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (response != nullptr) {
    if (auto header = response->headers.get("Retry-After")) {
      if (auto after = parseRetryAfter(*header)) {
        if (const auto* delay = std::get_if<seconds>(&*after)) {
          return duration_cast<Clock::duration>(std::min(*delay, seconds(60)));
        }
        auto wait =
            duration_cast<Clock::duration>(saturatingDifference(std::get<system_clock::time_point>(*after), now));
        return std::clamp<Clock::duration>(wait, seconds(1), seconds(60));
      }
    }
  }
  const int shift = std::clamp(attempt, 0, 5);
  return duration_cast<Clock::duration>(std::min(seconds(2LL << shift), seconds(30)));
}

Result<std::string> fileRangeSHA256(const fs::path& path, int64_t offset, int64_t length, const Context* ctx) {
  return hashFileRange(path, offset, length, false, nullptr, ctx);
}

Result<std::string> fileSHA256(const fs::path& path) { return hashFileRange(path, 0, 0, true); }

namespace {

Error packageDigestMismatch() {
  return kindError(ErrorKind::integrity,
                   "downloaded player package bytes do not match Cindervale's immutable package checksum");
}

// The lock file inside the package against the artifact's pin.
Status validatePackageLock(const fs::path& path, const ClientArtifact& a) {
  auto zip = ZipArchive::open(path);
  if (!zip) return fail(zip.error());
  auto lock = readPackageLock(*zip);
  if (!lock) return fail(lock.error());
  if (!equalFoldASCII(lock->canonicalID, a.canonicalID) || !equalFoldASCII(lock->archiveSHA256, a.sha256)) {
    return fail(
        kindError(ErrorKind::integrity, "downloaded package does not match the server's approved artifact pin"));
  }
  if (lock->mods.empty()) return fail("approved package contains no mod folders");
  return {};
}

}  // namespace

Status validatePackage(const fs::path& path, const ClientArtifact& a) {
  auto digest = fileSHA256(path);
  if (!digest) return fail(digest.error());
  if (!equalFoldASCII(*digest, a.packageSHA)) return fail(packageDigestMismatch());
  return validatePackageLock(path, a);
}

Result<int64_t> verifiedSavedChunks(const Context& ctx, const fs::path& partial, int64_t size, const SavedChunks& saved,
                                    const ProgressFunc& progress, BackgroundSha256* prefixDigest) {
  const ChunkMap& map = saved.chunks;
  if (!map.valid() || static_cast<int64_t>(saved.digests.size()) != map.chunkCount() || size <= 0 ||
      size > map.fileSize()) {
    return fail("the saved download does not fit its chunk manifest");
  }
  if (auto st = ctx.check(); !st) return fail(st.error());
  const int64_t n = map.resumeBoundary(size);
  if (n != size) {
    if (auto st = platform::truncatePath(partial, n); !st) return fail(st.error());
  }
  for (int64_t chunk = 0; map.chunkStart(chunk) < n; ++chunk) {
    const int64_t c = map.chunkStart(chunk);
    const int64_t len = map.chunkLength(chunk);
    if (prefixDigest != nullptr) prefixDigest->mark();
    auto digest = hashFileRange(partial, c, len, false, prefixDigest, &ctx);
    if (!digest || !equalFoldASCII(*digest, saved.digests[static_cast<size_t>(chunk)])) {
      if (prefixDigest != nullptr) prefixDigest->rollback();
      if (!digest) return fail(digest.error());
      if (auto st = platform::truncatePath(partial, c); !st) return fail(st.error());
      reportBytes(progress, Stage::Downloading, std::string(saved.damagedMessage), c, map.fileSize());
      return c;
    }
    reportBytes(progress, Stage::Verifying,
                fmt::format("Checking the saved portion of {} before resuming…", saved.displayName), c + len,
                map.fileSize());
  }
  return n;
}

Result<int64_t> verifiedResumeOffset(const Context& ctx, const fs::path& partial, const ProgressFunc& progress,
                                     const ClientArtifact& a, BackgroundSha256* prefixDigest) {
  if (auto st = ctx.check(); !st) return fail(st.error());
  auto size = platform::fileSizeAt(partial);
  if (!size) {
    if (isNotExist(size.error())) return int64_t{0};
    return fail(size.error());
  }
  const int64_t n = *size;
  if (n <= 0 || n > a.sizeBytes || n > kMaxPackageBytes) {
    if (auto st = platform::removePath(partial); !st) return fail(st.error());
    return int64_t{0};
  }
  return verifiedSavedChunks(
      ctx, partial, n,
      {.chunks = packageChunkMap(a),
       .digests = a.packageChunks,
       .displayName = a.displayName,
       .damagedMessage = "A damaged saved range was removed; resuming from the last verified byte…"},
      progress, prefixDigest);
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
  if (auto st = ctx.check(); !st) return fail(st.error());
  const fs::path dir = dataDir / "packages";
  if (auto st = platform::makeDirs(dir, 0755); !st) return fail(st.error());
  const fs::path finalPath = dir / (toLowerASCII(a.sha256) + ".zip");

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
  BackgroundSha256 wholeDigest(kDigestBacklog);
  auto resumed = verifiedResumeOffset(ctx, partial, progress, a, &wholeDigest);
  if (!resumed) return fail(resumed.error());
  int64_t s = *resumed;

  reportBytes(
      progress, Stage::CheckingDownloadSpace,
      fmt::format("Checking space to download the remaining {} of {}…", playerBytes(a.sizeBytes - s), a.displayName), s,
      a.sizeBytes);
  if (auto st = requirePlayerCapacity(dir, a.sizeBytes - s, "download this verified mod"); !st) return fail(st.error());

  const std::string url = endpoint(baseURL, a.packageURL);
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    return fail(Error(fmt::format("parse {}: {}", quote(redactedURL(url)), parsed.error().message())));
  }

  reportBytes(progress, Stage::Downloading, fmt::format("Downloading {}…", a.displayName), s, a.sizeBytes);
  ChunkChecker checker(partial, wholeDigest, checks.beforeRangeCheck);
  // Without a client of the operation's own, this download makes one: its
  // connections are reused across its ranges and closed when it ends.
  std::optional<HttpClient> ownClient;
  const HttpClient* client = seams.packageClient;
  if (client == nullptr) client = &ownClient.emplace(packageClientOptions());
  RangeFetcher fetcher(ctx, seams, *client, url, partial, progress, a, checker);
  const ChunkMap chunks = packageChunkMap(a);
  std::map<int64_t, int> repairs;
  // Ranges stream in from `next` on while the checker works on the ones
  // received before; the partial file counts as verified up to `verified`.
  int64_t next = s;
  int64_t verified = s;
  struct RangeFailure {
    int64_t start;
    Error error;
  };
  std::optional<RangeFailure> failed;
  // Outcomes arrive in file order; after a failure the later ones do not count.
  const auto take = [&](ChunkChecker::Outcome o) {
    if (failed) return;
    if (o.failure) {
      failed = RangeFailure{o.start, std::move(*o.failure)};
    } else {
      verified = o.end;
    }
  };
  while (verified < a.sizeBytes) {
    while (!failed) {
      auto o = checker.poll();
      if (!o) break;
      take(std::move(*o));
    }
    // Nothing more to fetch, or enough waiting for their check: wait for one.
    if (!failed && checker.pending() > 0 && (next >= a.sizeBytes || checker.pending() >= kRangesInCheck)) {
      take(checker.next());
    }
    if (!failed && next < a.sizeBytes && checker.pending() < kRangesInCheck) {
      const int64_t e = chunks.chunkEnd(chunks.chunkAt(next)) - 1;
      RangeResult r = fetcher.fetch(next, e);
      if (r.kind == RangeResult::Checking) {
        next = e + 1;
        continue;
      }
      // The ranges still being checked lie before this one: their outcome
      // comes first.
      while (checker.pending() > 0) take(checker.next());
      if (!failed) {
        if (r.kind == RangeResult::Final) return fail(*r.error);
        // An abandoned range always follows a failed one, found above.
        failed = RangeFailure{next, r.error.value_or(Error("the package range was abandoned"))};
      }
    }
    if (!failed) continue;
    while (checker.pending() > 0) take(checker.next());
    const RangeFailure f = std::move(*failed);
    failed.reset();
    next = verified = f.start;
    // A failed range is cut away, with everything received after it, so the
    // partial file stays a verified prefix.
    if (auto st = platform::truncatePath(partial, f.start); !st) {
      return fail(Error::withCause(fmt::format("could not roll back a failed package range: {}", st.error().message()),
                                   st.error()));
    }
    if (auto ce = ctx.err()) return fail(f.error.is(*ce) ? f.error : *ce);
    const int count = ++repairs[f.start];
    if (count >= kPackageRangeRepairs) {
      return fail(Error::withCause(
          fmt::format("package range at {} failed integrity checks three times; the verified partial download is "
                      "safe to resume: {}",
                      f.start, f.error.message()),
          f.error));
    }
    reportBytes(progress, Stage::Downloading,
                fmt::format("A saved range failed verification. Repairing it automatically ({} of 3)…", count), f.start,
                a.sizeBytes);
  }

  reportBytes(progress, Stage::Verifying, fmt::format("Verifying the exact package identity for {}…", a.displayName),
              a.sizeBytes, a.sizeBytes);
  // Every byte was read back from the file after its flush and hashed on
  // the way; the size shows that nothing lies beyond them.
  const std::string whole = wholeDigest.finishHex();
  auto size = platform::fileSizeAt(partial);
  if (!size) return fail(size.error());
  Status valid = fail(packageDigestMismatch());
  if (equalFoldASCII(whole, a.packageSHA) && *size == a.sizeBytes) valid = validatePackageLock(partial, a);
  if (!valid) {
    (void)platform::removePath(partial);
    return fail(valid.error());
  }
  if (auto st = platform::renamePath(partial, finalPath); !st) return fail(st.error());
  (void)platform::syncDir(dir);
  return finalPath;
}

}  // namespace cv
