#include "service/range_transfer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/http_headers.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBuffer = 1 << 20;
constexpr size_t kTransientBodyDiscard = 4096;
constexpr int64_t kWritebackStep = 1 << 20;
// Received ranges that may wait for their on-disk check while the next one
// streams in.
constexpr size_t kRangesInCheck = 2;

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

}  // namespace

void reportBytes(const ProgressFunc& progress, Stage stage, std::string message, int64_t done, int64_t total) {
  if (!progress) return;
  ProgressUpdate u;
  u.stage = stage;
  u.message = std::move(message);
  u.bytesDone = done;
  u.bytesTotal = total;
  progress(u);
}

const Error& errTransferStopped() {
  static const Error e("transfer stopped by the download");
  return e;
}

Clock::duration retryBackoff(int attempt, Clock::duration first, Clock::duration cap) {
  const int shift = std::clamp(attempt, 0, 20);
  if (first > cap / (int64_t{1} << shift)) return cap;
  return std::min(first * (int64_t{1} << shift), cap);
}

bool transientHttpStatus(int status) {
  static constexpr std::array kTransient{408, 425, 429, 500, 502, 503, 504};
  return std::ranges::find(kTransient, status) != kTransient.end();
}

std::string formatWait(Clock::duration d) {
  using namespace std::chrono;
  const double secs = duration_cast<duration<double>>(d).count();
  const auto whole = static_cast<int64_t>(std::llround(secs));
  if (whole < 60) return fmt::format("{}s", whole);
  if (whole < 3600) return fmt::format("{}m{}s", whole / 60, whole % 60);
  return fmt::format("{}h{}m{}s", whole / 3600, whole / 60 % 60, whole % 60);
}

Result<std::string> fileRangeSHA256(const fs::path& path, int64_t offset, int64_t length, const Context* ctx) {
  return hashFileRange(path, offset, length, false, nullptr, ctx);
}

Result<std::string> fileSHA256(const fs::path& path, const Context* ctx) {
  return hashFileRange(path, 0, 0, true, nullptr, ctx);
}

Status retryAttempts(const Context& ctx, const Seams& seams, const RetryPolicy& p, std::string& link,
                     const std::function<void(Clock::duration)>& waiting, const RetryStep& step) {
  for (int attempt = 0; attempt < p.attempts; ++attempt) {
    if (auto ce = ctx.err()) return fail(*ce);
    TransientFailure failure;
    if (link.empty() && p.link) {
      auto got = p.link(ctx);
      if (!got) {
        if (p.linkErrorIsFinal && p.linkErrorIsFinal(got.error())) return fail(got.error());
        failure.error = got.error();
      } else {
        link = std::move(*got);
      }
    }
    if (!failure.error) {
      if (auto end = step(link, failure)) return std::move(*end);
    }
    if (auto ce = ctx.err()) return fail(*ce);
    if (attempt == p.attempts - 1) return fail(p.unavailable(failure));
    const auto wait = p.wait(failure, attempt);
    if (waiting) waiting(wait);
    if (auto st = seams.waitFor(ctx, wait); !st) return st;
    if (p.freshLinkAfterFailure) link.clear();
  }
  return fail(Error("the download made no attempt"));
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

Result<int64_t> verifiedSavedChunks(const Context& ctx, const fs::path& partial, const SavedChunks& saved,
                                    const ProgressFunc& progress, BackgroundSha256* prefixDigest) {
  const ChunkMap& map = saved.chunks;
  if (auto st = ctx.check(); !st) return fail(st.error());
  auto type = platform::entryType(partial);
  if (!type) return fail(type.error());
  if (*type == fs::file_type::not_found) return int64_t{0};
  int64_t size = 0;
  if (*type == fs::file_type::regular) {
    auto got = platform::fileSizeAt(partial);
    if (!got) return fail(got.error());
    size = *got;
  }
  if (size <= 0 || size > map.fileSize()) {
    if (auto st = platform::removePath(partial); !st) return fail(st.error());
    return int64_t{0};
  }
  if (!map.valid() || static_cast<int64_t>(saved.digests.size()) != map.chunkCount()) {
    return fail("the saved download does not fit its chunk manifest");
  }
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

  ChunkChecker(const fs::path& partial, BackgroundSha256* wholeDigest, const RangeTransferPolicy& policy)
      : partial_(partial), wholeDigest_(wholeDigest), policy_(policy), worker_([this] { run(); }) {}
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
    if (policy_.beforeRangeCheck) policy_.beforeRangeCheck(job.start);
    std::optional<Error> failure;
    if (auto st = job.file.syncData(); !st) failure = st.error();
    if (auto st = job.file.close(); !st && !failure) failure = st.error();
    if (failure) return failure;
    if (wholeDigest_ != nullptr) wholeDigest_->mark();
    auto onDisk = hashFileRange(partial_, job.start, job.length, false, wholeDigest_);
    if (!onDisk) {
      failure = onDisk.error();
    } else if (!equalFoldASCII(*onDisk, job.chunkDigest)) {
      failure = kindError(ErrorKind::integrity, policy_.savedMismatch);
    }
    if (failure && wholeDigest_ != nullptr) wholeDigest_->rollback();
    return failure;
  }

  const fs::path& partial_;
  BackgroundSha256* wholeDigest_;
  const RangeTransferPolicy& policy_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::deque<Outcome> done_;
  size_t pending_ = 0;
  bool stopping_ = false;
  std::atomic<bool> failed_{false};
  std::thread worker_;
};

// A 200 answer to the first range: the whole file from one body, checked
// chunk by chunk as it streams into the partial file.
class WholeFileReceiver {
 public:
  WholeFileReceiver(const RangeTransferTarget& t, const WholeFileTexts& texts, const ProgressFunc& progress)
      : t_(t), texts_(texts) {
    writer_.total = t.chunks.fileSize();
    writer_.name = t.displayName;
    writer_.progress = progress;
    writer_.writer = [this](std::string_view d) -> DownloadWriteResult {
      if (auto st = file_.writeAll(d); !st) return {0, st.error()};
      hash_.update(d);
      return {d.size(), std::nullopt};
    };
  }

  // The declared length, then the partial file.
  Status begin(const HttpResponse& r) {
    if (r.contentLength >= 1 && r.contentLength != t_.chunks.fileSize()) return fail(Error(texts_.differentSize));
    auto f = platform::File::openWrite(t_.partial, 0600, true);
    if (!f) return fail(f.error());
    file_ = std::move(*f);
    return {};
  }

  // One piece of the body; an error stops the copy.
  Status feed(std::string_view data) {
    const ChunkMap& map = t_.chunks;
    while (!data.empty()) {
      if (writer_.written >= map.fileSize()) {
        chunkFailure_ = Error(texts_.beyondSize);
        return fail(*chunkFailure_);
      }
      const int64_t chunk = map.chunkAt(writer_.written);
      const int64_t chunkEnd = map.chunkEnd(chunk);
      const auto take = static_cast<size_t>(std::min<int64_t>(chunkEnd - writer_.written, data.size()));
      auto w = writer_.write(data.substr(0, take));
      if (w.error) {
        copyError_ = *w.error;
        return fail(*copyError_);
      }
      data.remove_prefix(take);
      if (writer_.written == chunkEnd) {
        if (!equalFoldASCII(hash_.finishHex(), t_.digests[static_cast<size_t>(chunk)])) {
          chunkFailure_ = Error(fmt::format(fmt::runtime(texts_.chunkFailed), chunk + 1));
          return fail(*chunkFailure_);
        }
        verified_ = chunkEnd;
      }
    }
    return {};
  }

  // Once the body has ended (`transfer` is how it ended).
  Status finish(const Status& transfer) {
    std::optional<Error> failure = chunkFailure_;
    if (!failure && (copyError_ || !transfer || writer_.written < t_.chunks.fileSize())) {
      failure = Error(texts_.endedEarly);
    }
    std::vector<Error> closing;
    if (file_.isOpen()) {
      if (auto st = file_.syncData(); !st) closing.push_back(st.error());
      if (auto st = file_.close(); !st) closing.push_back(st.error());
    }
    if (failure) return fail(*failure);
    if (!closing.empty()) return fail(closing.size() == 1 ? closing.front() : Error::join(std::move(closing)));
    if (writer_.written != t_.chunks.fileSize()) return fail(kindError(ErrorKind::integrity, texts_.sizeMismatch));
    return {};
  }

  // The end of the chunks whose streamed digest matched.
  int64_t verified() const { return verified_; }

 private:
  const RangeTransferTarget& t_;
  const WholeFileTexts& texts_;
  platform::File file_;
  Sha256 hash_;
  DownloadProgressWriter writer_;
  int64_t verified_ = 0;
  std::optional<Error> chunkFailure_;
  std::optional<Error> copyError_;
};

// How one range ended on the receiving side: handed to the checker, worth
// repairing (the file is cut back to the range start by the caller), final,
// abandoned because an earlier range failed its check, a whole-file answer
// that filled the file, or a 200 to a later range (start again from 0).
struct RangeResult {
  enum Kind { Checking, Repair, Final, Abandoned, WholeDone, Restart } kind = Checking;
  std::optional<Error> error;
};

RangeResult finalResult(Error e) { return {RangeResult::Final, std::move(e)}; }

// The outcome of a range known to fail on the receiving side (wrong length
// or a streamed digest that differs from the chunk's), decided at once and
// with the same precedence as the checker's: flush, close, length, read-back,
// streamed digest.
Error failedRangeOutcome(platform::File& file, const fs::path& partial, int64_t start, int64_t length,
                         std::optional<Error> lengthFailure, const std::string& streamedMismatch) {
  std::optional<Error> failure;
  if (auto st = file.syncData(); !st) failure = st.error();
  if (auto st = file.close(); !st && !failure) failure = st.error();
  if (!failure && lengthFailure) failure = std::move(lengthFailure);
  if (!failure) {
    if (auto onDisk = hashFileRange(partial, start, length, false); !onDisk) failure = onDisk.error();
  }
  if (failure) return *failure;
  return kindError(ErrorKind::integrity, streamedMismatch);
}

class RangeFetcher {
 public:
  RangeFetcher(const Context& ctx, const Seams& seams, const HttpClient& client, const RangeTransferTarget& t,
               const RangeTransferPolicy& p, const ProgressFunc& progress, ChunkChecker& checker)
      : ctx_(ctx), seams_(seams), client_(client), t_(t), p_(p), progress_(progress), checker_(checker) {}

  RangeResult fetch(int64_t s, int64_t e);

 private:
  enum class Mode { None, Transient, Rejected, OpenFailed, Copy, Restart, Whole, WholeFailed };

  // One request; nullopt: the attempt failed transiently (`response` or
  // `error` say how).
  std::optional<RangeResult> attempt(int64_t s, int64_t e, HttpResponse& response, std::optional<Error>& error);
  bool acceptRange(const HttpResponse& r, int64_t s, int64_t e) const;

  const Context& ctx_;
  const Seams& seams_;
  const HttpClient& client_;
  const RangeTransferTarget& t_;
  const RangeTransferPolicy& p_;
  const ProgressFunc& progress_;
  ChunkChecker& checker_;
  std::string link_;
};

bool RangeFetcher::acceptRange(const HttpResponse& r, int64_t s, int64_t e) const {
  if (r.status != 206) return false;
  auto cr = r.headers.get("Content-Range");
  if (!cr) return false;
  auto range = parseContentRange(*cr);
  if (!range || range->start != s || range->end != e || range->total != t_.chunks.fileSize()) return false;
  if (r.contentLength != e - s + 1) return false;
  if (p_.entityTag.empty()) return true;
  auto etag = r.headers.get("ETag");
  return etag && equalFoldASCII(entityTagDigest(*etag), p_.entityTag);
}

RangeResult RangeFetcher::fetch(int64_t s, int64_t e) {
  std::optional<RangeResult> result;
  HttpResponse response;
  Status st = retryAttempts(
      ctx_, seams_, p_, link_,
      [&](Clock::duration wait) {
        reportBytes(progress_, Stage::Downloading, p_.pacingMessage(wait), s, t_.chunks.fileSize());
      },
      [&](const std::string&, TransientFailure& failure) -> std::optional<Status> {
        response = HttpResponse();
        result = attempt(s, e, response, failure.error);
        if (result) return Status{};
        if (!failure.error) failure.response = &response;
        return std::nullopt;
      });
  if (!st) return finalResult(st.error());
  return std::move(*result);
}

std::optional<RangeResult> RangeFetcher::attempt(int64_t s, int64_t e, HttpResponse& response,
                                                 std::optional<Error>& transportError) {
  const int64_t expected = e - s + 1;
  const int64_t size = t_.chunks.fileSize();
  const std::string& chunkDigest = t_.digests[static_cast<size_t>(t_.chunks.chunkAt(s))];

  HttpRequest req;
  req.method = "GET";
  req.url = link_;
  req.headers.set("Accept-Encoding", "identity");
  req.headers.set("Range", fmt::format("bytes={}-{}", s, e));
  for (const auto& [name, value] : p_.headers) req.headers.set(name, value);

  Mode mode = Mode::None;
  std::optional<Error> openError, copyError, wholeError;
  size_t discarded = 0;
  int64_t copied = 0;
  platform::File file;
  auto streamed = std::make_unique<BackgroundSha256>(kTransferDigestBacklog);
  std::optional<WholeFileReceiver> whole;
  bool abandoned = false;
  DownloadProgressWriter writer;
  writer.total = size;
  writer.written = writer.lastSent = s;
  writer.name = t_.displayName;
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
    if (p_.transientStatus(r.status)) {
      mode = Mode::Transient;
      return {};
    }
    if (r.status == 200 && p_.wholeFile) {
      if (s > 0) {
        mode = Mode::Restart;
        return fail(errTransferStopped());
      }
      whole.emplace(t_, *p_.wholeFile, progress_);
      if (auto st = whole->begin(r); !st) {
        mode = Mode::WholeFailed;
        wholeError = st.error();
        return fail(errTransferStopped());
      }
      mode = Mode::Whole;
      return {};
    }
    if (!acceptRange(r, s, e)) {
      mode = Mode::Rejected;
      return fail(errTransferStopped());
    }
    auto f = platform::File::openWrite(t_.partial, 0600, s == 0);
    if (!f) {
      mode = Mode::OpenFailed;
      openError = f.error();
      return fail(errTransferStopped());
    }
    file = std::move(*f);
    mode = Mode::Copy;
    return {};
  };
  sink.onData = [&](std::string_view data) -> Status {
    if (mode == Mode::Transient) {
      discarded += data.size();
      return discarded >= kTransientBodyDiscard ? fail(errTransferStopped()) : Status{};
    }
    // Bytes already buffered must not outlive a cancellation.
    if (auto ce = ctx_.err()) return fail(*ce);
    if (mode == Mode::Whole) return whole->feed(data) ? Status{} : fail(errTransferStopped());
    if (mode != Mode::Copy) return fail(errTransferStopped());
    // An earlier range failed its check: this one will be cut away.
    if (checker_.failed()) {
      abandoned = true;
      return fail(errTransferStopped());
    }
    // One byte more than the range may pass, so that an over-long body shows.
    const int64_t room = expected + 1 - copied;
    std::string_view take = data.substr(0, static_cast<size_t>(std::min<int64_t>(room, data.size())));
    auto w = writer.write(take);
    copied += static_cast<int64_t>(w.written);
    if (w.error) {
      copyError = *w.error;
      return fail(errTransferStopped());
    }
    if (take.size() < data.size()) return fail(errTransferStopped());
    return {};
  };

  auto sent = client_.send(ctx_, req, sink);
  const bool stoppedByUs = !sent && sent.error().is(errTransferStopped());
  const auto ce = ctx_.err();

  switch (mode) {
    case Mode::None:
    case Mode::Transient:
      if (ce) return finalResult(!sent && sent.error().is(*ce) ? sent.error() : *ce);
      if (mode == Mode::None) transportError = sent ? Error("the server sent no reply") : sent.error();
      return std::nullopt;
    case Mode::Rejected:
      return finalResult(p_.invalidRange());
    case Mode::OpenFailed:
      return finalResult(*openError);
    case Mode::Restart:
      return RangeResult{RangeResult::Restart, std::nullopt};
    case Mode::WholeFailed:
      (void)platform::removePath(t_.partial);
      return finalResult(*wholeError);
    case Mode::Whole: {
      if (ce) {
        // A cancelled whole-file answer keeps the chunks that verified.
        (void)whole->finish(fail(*ce));
        (void)platform::truncatePath(t_.partial, whole->verified());
        return finalResult(*ce);
      }
      auto st = whole->finish(stoppedByUs ? Status{} : (sent ? Status{} : Status(fail(sent.error()))));
      if (!st) {
        (void)platform::removePath(t_.partial);
        return finalResult(st.error());
      }
      return RangeResult{RangeResult::WholeDone, std::nullopt};
    }
    case Mode::Copy:
      break;
  }

  // The receiving side's failures come first; the flush, the length and the
  // digests are the checker's.
  if (abandoned) {
    (void)file.close();
    return RangeResult{RangeResult::Abandoned, std::nullopt};
  }
  if (copyError || ce) {
    (void)file.close();
    return RangeResult{RangeResult::Repair, copyError ? *copyError : *ce};
  }
  if (!sent && !stoppedByUs) {
    // The connection broke while the body streamed: the bytes of this range
    // go, and the attempt failed like a transient answer.
    (void)file.close();
    if (auto st = platform::truncatePath(t_.partial, s); !st) {
      return finalResult(withText(p_.rollbackFailed, st.error()));
    }
    transportError = sent.error();
    return std::nullopt;
  }
  // The streamed digest is known as soon as the last byte has arrived (the
  // background digest keeps pace): a corrupted delivery is repaired before
  // the next range is requested. Only the read-back is left to the checker.
  std::optional<Error> lengthFailure;
  if (copied != expected || writer.written != e + 1) {
    lengthFailure = Error(fmt::format("range stopped at {} of {} bytes", copied, expected));
  }
  if (lengthFailure || !equalFoldASCII(streamed->finishHex(), chunkDigest)) {
    return RangeResult{RangeResult::Repair, failedRangeOutcome(file, t_.partial, s, expected, std::move(lengthFailure),
                                                               p_.streamedMismatch)};
  }
  ChunkChecker::Job job;
  job.start = s;
  job.length = expected;
  job.file = std::move(file);
  job.chunkDigest = chunkDigest;
  checker_.submit(std::move(job));
  return RangeResult{};
}

}  // namespace

Result<RangeTransferEnd> runRangeTransfer(const Context& ctx, const Seams& seams, const HttpClient& client,
                                          const RangeTransferTarget& t, const RangeTransferPolicy& p,
                                          const ProgressFunc& progress) {
  const ChunkMap& chunks = t.chunks;
  const int64_t size = chunks.fileSize();
  RangeTransferEnd end;
  ChunkChecker checker(t.partial, t.wholeDigest, p);
  RangeFetcher fetcher(ctx, seams, client, t, p, progress, checker);
  std::map<int64_t, int> repairs;
  // Ranges stream in from `next` on while the checker works on the ones
  // received before; the partial file counts as verified up to `verified`.
  int64_t next = t.from;
  int64_t verified = t.from;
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
  while (verified < size) {
    while (!failed) {
      auto o = checker.poll();
      if (!o) break;
      take(std::move(*o));
    }
    // Nothing more to fetch, or enough waiting for their check: wait for one.
    if (!failed && checker.pending() > 0 && (next >= size || checker.pending() >= kRangesInCheck)) {
      take(checker.next());
    }
    if (!failed && next < size && checker.pending() < kRangesInCheck) {
      const int64_t e = chunks.chunkEnd(chunks.chunkAt(next)) - 1;
      RangeResult r = fetcher.fetch(next, e);
      if (r.kind == RangeResult::Checking) {
        next = e + 1;
        continue;
      }
      // The ranges still being checked lie before this one: their outcome
      // comes first.
      while (checker.pending() > 0) take(checker.next());
      if (r.kind == RangeResult::WholeDone) {
        end.digestCoversFile = false;
        next = verified = size;
        continue;
      }
      if (r.kind == RangeResult::Restart) {
        // The server ignored the range: everything starts again from 0.
        failed.reset();
        if (auto st = platform::truncatePath(t.partial, 0); !st) {
          return fail(withText(p.wholeFile->restartFailed, st.error()));
        }
        end.digestCoversFile = false;
        next = verified = 0;
        continue;
      }
      if (!failed) {
        if (r.kind == RangeResult::Final) return fail(*r.error);
        // An abandoned range always follows a failed one, found above.
        failed = RangeFailure{next, r.error.value_or(Error("the range was abandoned"))};
      }
    }
    if (!failed) continue;
    while (checker.pending() > 0) take(checker.next());
    const RangeFailure f = std::move(*failed);
    failed.reset();
    next = verified = f.start;
    // A failed range is cut away, with everything received after it, so the
    // partial file stays a verified prefix.
    if (auto st = platform::truncatePath(t.partial, f.start); !st) return fail(withText(p.rollbackFailed, st.error()));
    if (auto ce = ctx.err()) return fail(f.error.is(*ce) ? f.error : *ce);
    const int count = ++repairs[f.start];
    if (count >= p.repairs) {
      return fail(Error::withCause(fmt::format(fmt::runtime(p.repairsExhausted), f.start, f.error.message()), f.error));
    }
    reportBytes(progress, Stage::Downloading, fmt::format(fmt::runtime(p.repairing), count), f.start, size);
  }
  return end;
}

}  // namespace cv
