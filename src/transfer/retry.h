// The attempts of a transfer and how they fail. The transfer code returns
// its failures as typed payloads and leaves the words to each download:
// what failed, where, how often and why.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/seams.h"

namespace cv {

// What a transfer's body sink returns to end a transfer it has decided
// about; recognised by identity.
const Error& errTransferStopped();

// The part of `data` a body of `expected` bytes, `copied` of them taken so
// far, may still take: one byte more than the rest, so that a body longer
// than asked for shows.
std::string_view replyPiece(std::string_view data, int64_t expected, int64_t copied);

// The wait after failed attempt `attempt` (from 0): `first` doubled per
// attempt, at most `cap`.
Clock::duration retryBackoff(int attempt, Clock::duration first, Clock::duration cap);

// 408, 425, 429, 500, 502, 503, 504: answers that say "try again later".
bool transientHttpStatus(int status);

// A wait in whole seconds: "2s", "30s", "1m0s".
std::string formatWait(Clock::duration d);

// What failed in a transfer; the payload of the error it returns. The
// error's cause, when it has one, is why.
struct TransferFailure {
  enum class What : uint8_t {
    RangeContract,     // a reply that breaks the range contract (not retried)
    StreamedMismatch,  // a range's bytes as they arrived differ from its chunk digest
    SavedMismatch,     // ... as read back from the disk
    RepairsExhausted,  // one range failed its checks `count` times
    Unavailable,       // `count` attempts failed; `status` the last answer's, or 0
    RollbackFailed,    // a failed range could not be cut away
    // A 200 answer taken as the whole file:
    WholeDifferentSize,  // a declared length other than the size
    WholeEndedEarly,     // fewer bytes, or a read error
    WholeChunkFailed,    // chunk number `count` (from 1) failed its digest
    WholeBeyondSize,     // more bytes than the size
    WholeSizeMismatch,   // the total copied is not the size
    RestartFailed,       // a 200 to a later range; the partial file could not be reset
  };
  What what = What::RangeContract;
  int64_t start = 0;  // the range concerned
  int count = 0;
  int status = 0;
};

// The error that carries `failure`, with `cause` when there is one.
Error transferError(TransferFailure failure, const std::optional<Error>& cause = std::nullopt);

// Why an attempt failed in a way worth another one: an answer with a
// transient status (`response` set), or a link, transport or broken-body
// error (`error` set).
struct TransientFailure {
  const HttpResponse* response = nullptr;
  std::optional<Error> error;
};

// How a transfer tries again: where its link comes from, how many attempts
// it makes and how long it waits between them.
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
};

// One attempt with `link`: the step's end (done, or an error that ends the
// transfer), or nullopt after a failure worth another attempt, described in
// `failure`.
using RetryStep = std::function<std::optional<Status>(const std::string& link, TransientFailure& failure)>;

// Runs `step` until it ends or the attempts run out (then an Unavailable
// failure with the last attempt's status or error). `link` is asked of the
// policy when empty and kept across calls, so that the ranges of one
// transfer share a link until it fails. `waiting` hears each wait before it
// starts; a cancellation ends the loop with the context's error.
Status retryAttempts(const Context& ctx, const Seams& seams, const RetryPolicy& policy, std::string& link,
                     const std::function<void(Clock::duration)>& waiting, const RetryStep& step);

}  // namespace cv
