#include "transfer/range_transfer.h"

#include <algorithm>
#include <atomic>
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
#include "transfer/file_hash.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTransientBodyDiscard = 4096;
constexpr int64_t kWritebackStep = 1 << 20;
// Received ranges that may wait for their on-disk check while the next one
// streams in.
constexpr size_t kRangesInCheck = 2;

using What = TransferFailure::What;

void tell(const TransferEvents& events, TransferEvent e) {
  if (events) events(e);
}

// The digest of `length` bytes at `start` of `partial`, short reads
// included; with `alsoInto`, each piece is passed on to it as well.
Result<std::string> readBack(const fs::path& partial, int64_t start, int64_t length,
                             BackgroundSha256* alsoInto = nullptr, const Context* ctx = nullptr) {
  auto file = platform::File::openRead(partial);
  if (!file) return fail(file.error());
  auto got = hashFile(*file, start, length, {.ctx = ctx, .alsoInto = alsoInto});
  if (!got) return fail(got.error());
  if (got->bytes < length) return failf("saved package range has {} of {} bytes", got->bytes, length);
  return std::move(got->hex);
}

}  // namespace

DownloadWriteResult DownloadProgressWriter::write(std::string_view data) {
  DownloadWriteResult r = writer(data);
  written += static_cast<int64_t>(r.written);
  if (events && (written - lastSent >= kDownloadProgressStep || (total > 0 && written >= total))) {
    lastSent = written;
    events({.what = TransferEvent::What::Received, .done = written, .total = total});
  }
  return r;
}

Result<int64_t> verifiedSavedChunks(const Context& ctx, const fs::path& partial, const SavedChunks& saved,
                                    const TransferEvents& events, BackgroundSha256* prefixDigest) {
  const ChunkMap& map = saved.chunks;
  if (auto st = ctx.check(); !st) return fail(st.error());
  auto regular = platform::regularFileSize(partial);
  if (!regular) {
    if (isNotExist(regular.error())) return int64_t{0};
    return fail(regular.error());
  }
  const int64_t size = regular->value_or(0);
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
    auto digest = readBack(partial, c, len, prefixDigest, &ctx);
    if (!digest || !equalFoldASCII(*digest, saved.digests[static_cast<size_t>(chunk)])) {
      if (prefixDigest != nullptr) prefixDigest->rollback();
      if (!digest) return fail(digest.error());
      if (auto st = platform::truncatePath(partial, c); !st) return fail(st.error());
      tell(events, {.what = TransferEvent::What::SavedDamaged, .done = c, .total = map.fileSize()});
      return c;
    }
    tell(events, {.what = TransferEvent::What::SavedChecked, .done = c + len, .total = map.fileSize()});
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

  ChunkChecker(const fs::path& partial, BackgroundSha256* wholeDigest, const std::function<void(int64_t)>& beforeCheck)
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
    if (wholeDigest_ != nullptr) wholeDigest_->mark();
    auto onDisk = readBack(partial_, job.start, job.length, wholeDigest_);
    if (!onDisk) {
      failure = onDisk.error();
    } else if (!equalFoldASCII(*onDisk, job.chunkDigest)) {
      failure = transferError({.what = What::SavedMismatch, .start = job.start});
    }
    if (failure && wholeDigest_ != nullptr) wholeDigest_->rollback();
    return failure;
  }

  const fs::path& partial_;
  BackgroundSha256* wholeDigest_;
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

// How one attempt at a range ended: handed to the checker, worth another
// attempt (a transient answer, or a connection that broke in the body; the
// bytes are gone), worth repairing (the caller cuts the file back to the
// range start), final, abandoned because an earlier range failed its check,
// a whole-file answer that filled the file, or a 200 to a later range
// (start again from 0).
struct RangeResult {
  enum Kind { Checking, Retry, Repair, Final, Abandoned, WholeDone, Restart } kind = Checking;
  std::optional<Error> error;
};

RangeResult finalResult(Error e) { return {RangeResult::Final, std::move(e)}; }

// A 200 answer to the first range: the whole file from one body, checked
// chunk by chunk as it streams into the partial file.
class WholeFileReceiver {
 public:
  WholeFileReceiver(const RangeTransferTarget& t, const TransferEvents& events) : t_(t) {
    writer_.total = t.chunks.fileSize();
    writer_.events = events;
    writer_.writer = [this](std::string_view d) -> DownloadWriteResult {
      if (auto st = file_.writeAll(d); !st) return {0, st.error()};
      hash_.update(d);
      return {d.size(), std::nullopt};
    };
  }

  // The declared length, then the partial file.
  Status begin(const HttpResponse& r) {
    if (r.contentLength >= 1 && r.contentLength != t_.chunks.fileSize()) {
      return fail(transferError({.what = What::WholeDifferentSize}));
    }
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
        chunkFailure_ = transferError({.what = What::WholeBeyondSize, .start = writer_.written});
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
          chunkFailure_ = transferError(
              {.what = What::WholeChunkFailed, .start = map.chunkStart(chunk), .count = static_cast<int>(chunk + 1)});
          return fail(*chunkFailure_);
        }
        verified_ = chunkEnd;
      }
    }
    return {};
  }

  // Once the body has ended: `sent` is how the request ended, `ce` the
  // context's error. A failed answer deletes the partial file; a cancelled
  // one keeps the chunks that verified.
  RangeResult finish(const Result<HttpResponse>& sent, const std::optional<Error>& ce) {
    if (ce) {
      (void)done(fail(*ce));
      (void)platform::truncatePath(t_.partial, verified_);
      return finalResult(*ce);
    }
    const bool ended = sent || sent.error().is(errTransferStopped());
    if (auto st = done(ended ? Status{} : Status(fail(sent.error()))); !st) {
      (void)platform::removePath(t_.partial);
      return finalResult(st.error());
    }
    return {RangeResult::WholeDone, std::nullopt};
  }

 private:
  Status done(const Status& transfer) {
    std::optional<Error> failure = chunkFailure_;
    if (!failure && (copyError_ || !transfer || writer_.written < t_.chunks.fileSize())) {
      failure = transferError({.what = What::WholeEndedEarly, .start = writer_.written});
    }
    std::vector<Error> closing;
    if (file_.isOpen()) {
      if (auto st = file_.syncData(); !st) closing.push_back(st.error());
      if (auto st = file_.close(); !st) closing.push_back(st.error());
    }
    if (failure) return fail(*failure);
    if (!closing.empty()) return fail(closing.size() == 1 ? closing.front() : Error::join(std::move(closing)));
    if (writer_.written != t_.chunks.fileSize()) return fail(transferError({.what = What::WholeSizeMismatch}));
    return {};
  }

  const RangeTransferTarget& t_;
  platform::File file_;
  Sha256 hash_;
  DownloadProgressWriter writer_;
  int64_t verified_ = 0;
  std::optional<Error> chunkFailure_;
  std::optional<Error> copyError_;
};

// A 206 answer to one range: written at the range's place in the partial
// file and hashed as it streams in; once whole it goes to the checker.
class RangeReceiver {
 public:
  RangeReceiver(const RangeTransferTarget& t, int64_t start, int64_t end, const TransferEvents& events)
      : t_(t),
        start_(start),
        length_(end - start + 1),
        streamed_(std::make_unique<BackgroundSha256>(kTransferDigestBacklog)) {
    writer_.total = t.chunks.fileSize();
    writer_.written = writer_.lastSent = start;
    writer_.events = events;
    writer_.writer = [this](std::string_view data) -> DownloadWriteResult {
      if (auto st = file_.writeAll(data); !st) return {0, st.error()};
      stored_ += static_cast<int64_t>(data.size());
      // Let the disk work while the network does: the flush at the end of
      // the range then waits only for the last few pieces.
      if (stored_ - kicked_ >= kWritebackStep) {
        file_.startWriteback(start_ + kicked_, stored_ - kicked_);
        kicked_ = stored_;
      }
      streamed_->update(data);
      return {data.size(), std::nullopt};
    };
  }

  // The partial file, opened at the range (the reply's head was accepted).
  Status begin() {
    auto f = platform::File::openWrite(t_.partial, 0600, start_ == 0);
    if (!f) return fail(f.error());
    file_ = std::move(*f);
    begun_ = true;
    return {};
  }
  bool begun() const { return begun_; }

  // One piece of the body; an error stops the copy.
  Status feed(std::string_view data) {
    const std::string_view take = replyPiece(data, length_, copied_);
    auto w = writer_.write(take);
    copied_ += static_cast<int64_t>(w.written);
    if (w.error) {
      copyError_ = *w.error;
      return fail(errTransferStopped());
    }
    if (take.size() < data.size()) return fail(errTransferStopped());
    return {};
  }

  // An earlier range failed its check: this one will be cut away.
  void abandon() { abandoned_ = true; }

  // Once the body has ended: `sent` is how the request ended, `ce` the
  // context's error. A range whose every byte arrived goes to its check even
  // when the context ended after its last byte.
  RangeResult finish(const Result<HttpResponse>& sent, const std::optional<Error>& ce, ChunkChecker& checker) {
    if (abandoned_) {
      (void)file_.close();
      return {RangeResult::Abandoned, std::nullopt};
    }
    if (copyError_) {
      (void)file_.close();
      return {RangeResult::Repair, *copyError_};
    }
    const bool bodyEnded = sent || sent.error().is(errTransferStopped()) || (ce && sent.error().is(*ce));
    if (ce && !(bodyEnded && copied_ == length_)) {
      (void)file_.close();
      return {RangeResult::Repair, *ce};
    }
    if (!bodyEnded) {
      // The connection broke while the body streamed: the bytes of this
      // range go, and the attempt failed like a transient answer.
      (void)file_.close();
      if (auto st = platform::truncatePath(t_.partial, start_); !st) {
        return finalResult(transferError({.what = What::RollbackFailed, .start = start_}, st.error()));
      }
      return {RangeResult::Retry, sent.error()};
    }
    // The streamed digest is known as soon as the last byte has arrived (the
    // background digest keeps pace): a corrupted delivery is repaired before
    // the next range is requested. Only the read-back is left to the checker.
    const std::string& chunkDigest = t_.digests[static_cast<size_t>(t_.chunks.chunkAt(start_))];
    if (copied_ != length_ || !equalFoldASCII(streamed_->finishHex(), chunkDigest)) {
      return {RangeResult::Repair, failedOutcome()};
    }
    checker.submit({.start = start_, .length = length_, .file = std::move(file_), .chunkDigest = chunkDigest});
    return {};
  }

 private:
  // The outcome of a range known to fail here (wrong length, or a streamed
  // digest other than the chunk's), with the same precedence as the
  // checker's: flush, close, length, read-back, streamed digest.
  Error failedOutcome() {
    std::optional<Error> failure;
    if (auto st = file_.syncData(); !st) failure = st.error();
    if (auto st = file_.close(); !st && !failure) failure = st.error();
    if (!failure && copied_ != length_) {
      failure = Error(fmt::format("range stopped at {} of {} bytes", copied_, length_));
    }
    if (!failure) {
      if (auto onDisk = readBack(t_.partial, start_, length_); !onDisk) failure = onDisk.error();
    }
    if (failure) return *failure;
    return transferError({.what = What::StreamedMismatch, .start = start_});
  }

  const RangeTransferTarget& t_;
  const int64_t start_;
  const int64_t length_;
  platform::File file_;
  std::unique_ptr<BackgroundSha256> streamed_;
  DownloadProgressWriter writer_;
  int64_t copied_ = 0;
  int64_t stored_ = 0;
  int64_t kicked_ = 0;
  bool begun_ = false;
  bool abandoned_ = false;
  std::optional<Error> copyError_;
};

class RangeFetcher {
 public:
  RangeFetcher(const Context& ctx, const Seams& seams, const HttpClient& client, const RangeTransferTarget& t,
               const RangeTransferPolicy& p, const TransferEvents& events, ChunkChecker& checker)
      : ctx_(ctx), seams_(seams), client_(client), t_(t), p_(p), events_(events), checker_(checker) {}

  // The range's attempts until one ends it (or they run out: Final).
  RangeResult fetch(int64_t s, int64_t e);

 private:
  // One request; its answer's head lands in `response`.
  RangeResult attempt(int64_t s, int64_t e, HttpResponse& response);
  bool acceptRange(const HttpResponse& r, int64_t s, int64_t e) const;

  const Context& ctx_;
  const Seams& seams_;
  const HttpClient& client_;
  const RangeTransferTarget& t_;
  const RangeTransferPolicy& p_;
  const TransferEvents& events_;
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
        tell(events_, {.what = TransferEvent::What::Waiting, .done = s, .total = t_.chunks.fileSize(), .wait = wait});
      },
      [&](const std::string&, TransientFailure& failure) -> std::optional<Status> {
        response = HttpResponse();
        RangeResult r = attempt(s, e, response);
        if (r.kind != RangeResult::Retry) {
          result = std::move(r);
          return Status{};
        }
        failure.error = std::move(r.error);
        if (!failure.error) failure.response = &response;
        return std::nullopt;
      });
  if (!st) return finalResult(st.error());
  return std::move(*result);
}

RangeResult RangeFetcher::attempt(int64_t s, int64_t e, HttpResponse& response) {
  HttpRequest req;
  req.method = "GET";
  req.url = link_;
  req.headers.set("Accept-Encoding", "identity");
  req.headers.set("Range", fmt::format("bytes={}-{}", s, e));
  for (const auto& [name, value] : p_.headers) req.headers.set(name, value);

  RangeReceiver ranged(t_, s, e, events_);
  std::optional<WholeFileReceiver> whole;
  std::optional<RangeResult> decided;  // by the answer's head alone
  bool transient = false;
  size_t discarded = 0;

  HttpSink sink;
  sink.onResponse = [&](const HttpResponse& r) -> Status {
    response = r;
    if (p_.transientStatus(r.status)) {
      transient = true;
      return {};
    }
    if (r.status == 200 && p_.wholeFile) {
      if (s > 0) {
        decided = RangeResult{RangeResult::Restart, std::nullopt};
        return fail(errTransferStopped());
      }
      whole.emplace(t_, events_);
      if (auto st = whole->begin(r); !st) {
        (void)platform::removePath(t_.partial);
        decided = finalResult(st.error());
        return fail(errTransferStopped());
      }
      return {};
    }
    if (!acceptRange(r, s, e)) {
      decided = finalResult(transferError({.what = What::RangeContract, .start = s}));
      return fail(errTransferStopped());
    }
    if (auto st = ranged.begin(); !st) {
      decided = finalResult(st.error());
      return fail(errTransferStopped());
    }
    return {};
  };
  sink.onData = [&](std::string_view data) -> Status {
    if (transient) {
      discarded += data.size();
      return discarded >= kTransientBodyDiscard ? fail(errTransferStopped()) : Status{};
    }
    // Bytes already buffered must not outlive a cancellation.
    if (auto ce = ctx_.err()) return fail(*ce);
    if (whole) return whole->feed(data) ? Status{} : fail(errTransferStopped());
    if (!ranged.begun()) return fail(errTransferStopped());
    if (checker_.failed()) {
      ranged.abandon();
      return fail(errTransferStopped());
    }
    return ranged.feed(data);
  };

  auto sent = client_.send(ctx_, req, sink);
  const auto ce = ctx_.err();
  if (decided) return std::move(*decided);
  if (whole) return whole->finish(sent, ce);
  if (ranged.begun()) return ranged.finish(sent, ce, checker_);
  // A transient answer, or none at all.
  if (ce) return finalResult(!sent && sent.error().is(*ce) ? sent.error() : *ce);
  if (transient) return {RangeResult::Retry, std::nullopt};
  return {RangeResult::Retry, sent ? Error("the server sent no reply") : sent.error()};
}

}  // namespace

Result<RangeTransferEnd> runRangeTransfer(const Context& ctx, const Seams& seams, const HttpClient& client,
                                          const RangeTransferTarget& t, const RangeTransferPolicy& p,
                                          const RangeTransferListener& listener) {
  const ChunkMap& chunks = t.chunks;
  const int64_t size = chunks.fileSize();
  RangeTransferEnd end;
  ChunkChecker checker(t.partial, t.wholeDigest, listener.beforeRangeCheck);
  RangeFetcher fetcher(ctx, seams, client, t, p, listener.events, checker);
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
          return fail(transferError({.what = What::RestartFailed}, st.error()));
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
    if (auto st = platform::truncatePath(t.partial, f.start); !st) {
      return fail(transferError({.what = What::RollbackFailed, .start = f.start}, st.error()));
    }
    if (auto ce = ctx.err()) return fail(f.error.is(*ce) ? f.error : *ce);
    const int count = ++repairs[f.start];
    if (count >= p.repairs) {
      return fail(transferError({.what = What::RepairsExhausted, .start = f.start, .count = count}, f.error));
    }
    tell(listener.events, {.what = TransferEvent::What::Repairing, .done = f.start, .total = size, .count = count});
  }
  return end;
}

}  // namespace cv
