// One verified range transfer: fills a partial file with the chunks of a
// file of known size and known chunk digests, one ranged GET per chunk.
// Each chunk is checked as it streams in and again as read back from disk;
// the read-back runs on a worker thread while the next chunk streams. The
// package and provider downloads are policies over it: where the link comes
// from, what a reply must look like, which answers are retried and how long
// to wait, and the texts the user sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk_map.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/seams.h"
#include "core/sha256.h"
#include "service/progress.h"

namespace cv {

inline constexpr int64_t kDownloadProgressStep = 4194304;  // 4 MiB
// Unhashed bytes a background digest may hold before its feeder waits.
inline constexpr size_t kTransferDigestBacklog = 8u << 20;

// One report with the stage, the message and the item's bytes.
void reportBytes(const ProgressFunc& progress, Stage stage, std::string message, int64_t done, int64_t total);

// What a download's body sink returns to end a transfer it has decided
// about; recognised by identity.
const Error& errTransferStopped();

// The wait after failed attempt `attempt` (from 0): `first` doubled per
// attempt, at most `cap`.
Clock::duration retryBackoff(int attempt, Clock::duration first, Clock::duration cap);

// 408, 425, 429, 500, 502, 503, 504: answers that say "try again later".
bool transientHttpStatus(int status);

// A wait as the pacing messages show it: rounded to whole seconds, "2s",
// "30s", "1m0s".
std::string formatWait(Clock::duration d);

// Lower-case hex SHA-256 of exactly `length` bytes at `offset`. With `ctx`,
// stops with its error between two reads.
Result<std::string> fileRangeSHA256(const std::filesystem::path& path, int64_t offset, int64_t length,
                                    const Context* ctx = nullptr);
// The whole file; with `ctx`, stops with its error between two reads.
Result<std::string> fileSHA256(const std::filesystem::path& path, const Context* ctx = nullptr);

// The writer that downloaded bytes pass through on their way to disk; it
// reports progress at most once per 4 MiB and at the file's end.
struct DownloadWriteResult {
  size_t written = 0;
  std::optional<Error> error;
};

struct DownloadProgressWriter {
  std::function<DownloadWriteResult(std::string_view)> writer;
  int64_t total = 0;
  int64_t written = 0;
  int64_t lastSent = 0;
  std::string name;
  ProgressFunc progress;

  DownloadWriteResult write(std::string_view data);
};

// The saved part of a chunk-verified download and how its check reads to
// the user.
struct SavedChunks {
  ChunkMap chunks;
  // One hex digest per chunk (letter case does not matter).
  const std::vector<std::string>& digests;
  std::string_view displayName;
  // Reported after a damaged chunk was cut away.
  std::string_view damagedMessage;
};

// The chunk boundary (or the file's end) up to which the saved `partial`
// file verifies; 0 when there is none. A saved entry that is not a regular
// file, is empty or is longer than the file is removed. A partial chunk at
// the end and the first chunk that fails, with everything after it, are cut
// away. Each verified chunk is reported as "verifying"; with
// `prefixDigest`, its bytes are fed to it in file order. A cancellation
// stops the check with the context's error and changes nothing more.
Result<int64_t> verifiedSavedChunks(const Context& ctx, const std::filesystem::path& partial, const SavedChunks& saved,
                                    const ProgressFunc& progress, BackgroundSha256* prefixDigest = nullptr);

// Why an attempt failed in a way worth another one: an answer with a
// transient status (`response` set), or a link, transport or broken-body
// error (`error` set).
struct TransientFailure {
  const HttpResponse* response = nullptr;
  std::optional<Error> error;
};

// A 200 answer to the first range taken as the whole file, checked chunk by
// chunk as it streams in; its texts.
struct WholeFileTexts {
  std::string differentSize;  // a declared length other than the size
  std::string endedEarly;     // fewer bytes, or a read error
  std::string chunkFailed;    // "... {}" with the chunk's number from 1
  std::string beyondSize;     // more bytes than the size
  std::string sizeMismatch;   // the total copied is not the size
  std::string restartFailed;  // 200 to a later range; prefix of the truncate error
};

// How a download tries again: where its link comes from, how many attempts
// it makes and how long it waits between them. Every download retries
// through `retryAttempts`.
struct RetryPolicy {
  // Gives the link when there is none (at the start, and after a failed
  // attempt when `freshLinkAfterFailure`). Unset: the step finds its own.
  std::function<Result<std::string>(const Context&)> link;
  bool freshLinkAfterFailure = false;
  // An error of `link` that ends the transfer at once, unchanged.
  std::function<bool(const Error&)> linkErrorIsFinal;
  int attempts = 8;
  // The wait after failed attempt `attempt` (from 0).
  std::function<Clock::duration(const TransientFailure&, int attempt)> wait;
  // After the last attempt failed.
  std::function<Error(const TransientFailure&)> unavailable;
};

// One attempt with `link`: the step's end (done, or an error that ends the
// transfer), or nullopt after a failure worth another attempt, described in
// `failure`.
using RetryStep = std::function<std::optional<Status>(const std::string& link, TransientFailure& failure)>;

// Runs `step` until it ends or the attempts run out (then the policy's
// `unavailable`). `link` is asked of the policy when empty and kept across
// calls, so that the ranges of one transfer share a link until it fails.
// `waiting` hears each wait before it starts; a cancellation ends the loop
// with the context's error.
Status retryAttempts(const Context& ctx, const Seams& seams, const RetryPolicy& policy, std::string& link,
                     const std::function<void(Clock::duration)>& waiting, const RetryStep& step);

struct RangeTransferPolicy : RetryPolicy {
  // --- Request and reply ---
  // Sent with every request besides Accept-Encoding and Range.
  std::vector<std::pair<std::string, std::string>> headers;
  // Not empty: the reply's ETag must name this digest (weak or strong).
  std::string entityTag;
  // Set: a 200 answer to the first range is the whole file; to a later one,
  // the partial file starts again from 0. Unset: a 200 is an invalid range.
  std::optional<WholeFileTexts> wholeFile;

  // --- Retries (besides those of RetryPolicy) ---
  // Deliveries of one range that may fail their checks in one call.
  int repairs = 3;
  std::function<bool(int status)> transientStatus = transientHttpStatus;

  // --- Texts ---
  std::function<std::string(Clock::duration)> pacingMessage;
  // A reply that breaks the range contract (not retried).
  std::function<Error()> invalidRange;
  std::string streamedMismatch;
  std::string savedMismatch;
  std::string rollbackFailed;  // prefix of the truncate error
  // "... {} ... {}" with the range start and the last failure's text.
  std::string repairsExhausted;
  // "... ({} of 3)…" with the failures so far.
  std::string repairing;
  // Runs on the checking thread before a received range is flushed and read
  // back, with the range's start (tests look at the file there).
  std::function<void(int64_t)> beforeRangeCheck;
};

// What the transfer fills.
struct RangeTransferTarget {
  std::filesystem::path partial;
  ChunkMap chunks;
  const std::vector<std::string>& digests;
  std::string displayName;
  // The verified length of the partial file (a chunk boundary).
  int64_t from = 0;
  // Fed with every byte read back after its check, in file order, after the
  // verified prefix the caller fed (may be null).
  BackgroundSha256* wholeDigest = nullptr;
};

struct RangeTransferEnd {
  // The whole digest covers exactly the file's bytes as read back; false
  // after a whole-file answer or a restart, when the caller reads the file.
  bool digestCoversFile = true;
};

// Fills `target.partial` up to the file's size. Every failure keeps the
// partial file as its last verified prefix, except a failed whole-file
// answer, which deletes it.
Result<RangeTransferEnd> runRangeTransfer(const Context& ctx, const Seams& seams, const HttpClient& client,
                                          const RangeTransferTarget& target, const RangeTransferPolicy& policy,
                                          const ProgressFunc& progress);

}  // namespace cv
