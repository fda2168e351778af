/*
 * Runs the attempts of a transfer and turns their failures into typed errors. The loop obtains a
 * link when it has none, hands it to the caller's step and returns what the step ends with; after
 * a transient failure it asks the policy for a wait, sleeps through the seams and goes round
 * again. The last failure becomes the cause of the Unavailable error. Between calls only the
 * caller's link string carries state.
 */
#include "transfer/retry.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace cv {

namespace {

// The sentence of a failure no download has worded.
std::string describe(const TransferFailure& f) {
  using W = TransferFailure::What;
  switch (f.what) {
    case W::RangeContract:
      return fmt::format("the reply to the range at {} broke the range contract", f.start);
    case W::StreamedMismatch:
      return fmt::format("the range at {} did not match its chunk digest", f.start);
    case W::SavedMismatch:
      return fmt::format("the range at {} changed while it was saved", f.start);
    case W::RepairsExhausted:
      return fmt::format("the range at {} failed its checks {} times", f.start, f.count);
    case W::Unavailable:
      return fmt::format("the transfer stayed unavailable after {} attempts", f.count);
    case W::RollbackFailed:
      return fmt::format("the range at {} could not be cut away", f.start);
    case W::WholeDifferentSize:
      return "the whole-file answer declared another size";
    case W::WholeEndedEarly:
      return "the whole-file answer ended early";
    case W::WholeChunkFailed:
      return fmt::format("chunk {} of the whole-file answer failed its digest", f.count);
    case W::WholeBeyondSize:
      return "the whole-file answer ran past the size";
    case W::WholeSizeMismatch:
      return "the whole-file answer did not have the size";
    case W::RestartFailed:
      return "the partial file could not be reset for a whole-file answer";
  }
  // The switch has no default, so a compiler can warn when a new What lacks a sentence; this line
  // answers for a value outside the enum.
  return "the transfer failed";
}

}  // namespace

// One object for the whole program: an Error built anew on each call would have the same text but
// not the same identity.
const Error& errTransferStopped() {
  static const Error e("transfer stopped by the download");
  return e;
}

// With 10 bytes expected and 8 copied, room is 3, so a 5-byte piece is cut to 3 and the count
// reaches 11, which shows the overrun. From then on room is 0; the max keeps a negative room from
// turning into a huge size_t.
std::string_view replyPiece(std::string_view data, int64_t expected, int64_t copied) {
  const int64_t room = std::max<int64_t>(expected + 1 - copied, 0);
  return data.substr(0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(data.size()))));
}

Clock::duration retryBackoff(int attempt, Clock::duration first, Clock::duration cap) {
  const int shift = std::clamp(attempt, 0, 20);
  // Dividing the cap first keeps the multiplication below from overflowing. With 2s and a cap of
  // 30s, attempt 3 gives 16s; at attempt 4, 30s / 16 is under 2s, so the cap is returned.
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
  // Rounds before choosing the form, so 59.6s reads "1m0s" and not "60s"; 3725s reads "1h2m5s".
  const auto whole = static_cast<int64_t>(std::llround(secs));
  if (whole < 60) return fmt::format("{}s", whole);
  if (whole < 3600) return fmt::format("{}m{}s", whole / 60, whole % 60);
  return fmt::format("{}h{}m{}s", whole / 3600, whole / 60 % 60, whole % 60);
}

Error transferError(TransferFailure failure, const std::optional<Error>& cause) {
  std::string text = describe(failure);
  if (!cause) return Error::typed(failure, std::move(text));
  text += ": " + cause->message();
  return Error::typed(failure, std::move(text), *cause);
}

// `p.wait` must be set when more than one attempt is allowed: unlike `link`, `linkErrorIsFinal`
// and `waiting`, it is called without a test.
Status retryAttempts(const Context& ctx, const Seams& seams, const RetryPolicy& p, std::string& link,
                     const std::function<void(Clock::duration)>& waiting, const RetryStep& step) {
  for (int attempt = 0; attempt < p.attempts; ++attempt) {
    if (auto ce = ctx.err()) return fail(*ce);
    TransientFailure failure;
    if (link.empty() && p.link) {
      auto got = p.link(ctx);
      if (!got) {
        if (p.linkErrorIsFinal && p.linkErrorIsFinal(got.error())) return fail(got.error());
        // A link error that is not final uses up this attempt: the step is skipped and the wait
        // below applies as after a failed request.
        failure.error = got.error();
      } else {
        link = std::move(*got);
      }
    }
    if (!failure.error) {
      // `failure.response` is a plain pointer read after the step returns, for the status and by
      // `p.wait`, so the step must keep the response alive until then.
      if (auto end = step(link, failure)) return std::move(*end);
    }
    // Checked again because a cancellation can be what made the step fail; it must end as the
    // context's error, not as Unavailable.
    if (auto ce = ctx.err()) return fail(*ce);
    // The last attempt returns before the wait, so 8 attempts make at most 7 waits.
    if (attempt == p.attempts - 1) {
      return fail(transferError({.what = TransferFailure::What::Unavailable,
                                 .count = p.attempts,
                                 .status = failure.response != nullptr ? failure.response->status : 0},
                                failure.error));
    }
    const auto wait = p.wait(failure, attempt);
    if (waiting) waiting(wait);
    if (auto st = seams.waitFor(ctx, wait); !st) return st;
    // Emptying the link makes the next turn ask `p.link` again; otherwise the same link is tried
    // once more.
    if (p.freshLinkAfterFailure) link.clear();
  }
  // Reached only when `attempts` is zero or less, since the last turn of the loop always returns.
  return fail(Error("the download made no attempt"));
}

}  // namespace cv
