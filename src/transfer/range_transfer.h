// One verified range transfer: fills a partial file with the chunks of a
// file of known size and known chunk digests, one ranged GET per chunk.
// Each chunk is checked as it streams in and again as read back from disk;
// the read-back runs on a worker thread while the next chunk streams. The
// package and provider downloads are policies over it: where the link comes
// from, which answers are retried and how long to wait, and what a reply
// must look like. The transfer reports what happens as typed events and ends
// with a typed failure (transfer/retry.h); each download words both.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chunk_map.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/seams.h"
#include "core/sha256.h"
#include "transfer/retry.h"

namespace cv {

inline constexpr int64_t kDownloadProgressStep = 4194304;  // 4 MiB
// Unhashed bytes a background digest may hold before its feeder waits.
inline constexpr size_t kTransferDigestBacklog = 8u << 20;

// What happens while a transfer runs. `done` is how far the file stands and
// `total` its size.
struct TransferEvent {
  enum class What : uint8_t {
    Received,      // bytes arrived (at most once per 4 MiB, and at the end)
    SavedChecked,  // a saved chunk verified, up to `done`
    SavedDamaged,  // a damaged saved chunk was cut away at `done`
    Repairing,     // the range at `done` failed its checks: repair `count` (from 1)
    Waiting,       // the next attempt waits `wait`
  };
  What what = What::Received;
  int64_t done = 0;
  int64_t total = 0;
  int count = 0;
  Clock::duration wait{};
};
using TransferEvents = std::function<void(const TransferEvent&)>;

// The writer that downloaded bytes pass through on their way to disk; it
// reports Received at most once per 4 MiB and at the file's end.
struct DownloadWriteResult {
  size_t written = 0;
  std::optional<Error> error;
};

struct DownloadProgressWriter {
  std::function<DownloadWriteResult(std::string_view)> writer;
  int64_t total = 0;
  int64_t written = 0;
  int64_t lastSent = 0;
  TransferEvents events;

  DownloadWriteResult write(std::string_view data);
};

// The saved part of a chunk-verified download.
struct SavedChunks {
  ChunkMap chunks;
  // One hex digest per chunk (letter case does not matter).
  const std::vector<std::string>& digests;
};

// The chunk boundary (or the file's end) up to which the saved `partial`
// file verifies; 0 when there is none. A saved entry that is not a regular
// file, is empty or is longer than the file is removed. A partial chunk at
// the end and the first chunk that fails, with everything after it, are cut
// away (SavedDamaged). Each verified chunk is reported (SavedChecked); with
// `prefixDigest`, its bytes are fed to it in file order. A cancellation
// stops the check with the context's error and changes nothing more.
Result<int64_t> verifiedSavedChunks(const Context& ctx, const std::filesystem::path& partial, const SavedChunks& saved,
                                    const TransferEvents& events, BackgroundSha256* prefixDigest = nullptr);

// How a download fetches ranges: its retries, and what a reply must look
// like.
struct RangeTransferPolicy : RetryPolicy {
  // Sent with every request besides Accept-Encoding and Range.
  std::vector<std::pair<std::string, std::string>> headers;
  // Not empty: the reply's ETag must name this digest (weak or strong).
  std::string entityTag;
  // A 200 answer to the first range is the whole file; to a later one, the
  // partial file starts again from 0. Off: a 200 breaks the range contract.
  bool wholeFile = false;
  // Deliveries of one range that may fail their checks in one call.
  int repairs = 3;
  std::function<bool(int status)> transientStatus = transientHttpStatus;
};

// What the transfer fills.
struct RangeTransferTarget {
  std::filesystem::path partial;
  ChunkMap chunks;
  const std::vector<std::string>& digests;
  // The verified length of the partial file (a chunk boundary).
  int64_t from = 0;
  // Fed with every byte read back after its check, in file order, after the
  // verified prefix the caller fed (may be null).
  BackgroundSha256* wholeDigest = nullptr;
};

// Who hears the transfer.
struct RangeTransferListener {
  TransferEvents events;
  // Runs on the checking thread before a received range is flushed and read
  // back, with the range's start (tests look at the file there).
  std::function<void(int64_t)> beforeRangeCheck;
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
                                          const RangeTransferListener& listener);

}  // namespace cv
