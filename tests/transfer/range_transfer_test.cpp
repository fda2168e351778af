/*
 * Runs the range transfer against a scripted host, one table row per scenario, and compares what
 * happened with what the row expects. A row's faults and corruption settings go to the host, its
 * flags shape the policy, and its cancel points act through the wait seam and the progress events.
 * Afterwards the requests the host saw, the recorded waits, the link count, the repair reports and
 * the partial file are checked. A separate test pins the retry helpers whose results the table's
 * wait lists depend on.
 */
#include "transfer/range_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/sha256.h"
#include "core/text.h"
#include "support/fake_service.h"
#include "support/package_host.h"
#include "support/sandbox.h"

namespace cv::transfer_table {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PackageFault;

constexpr int64_t kMiB = 1048576;

std::string pattern(int64_t size) { return test::noise(static_cast<size_t>(size), 88172645u); }

// One row: what the host does, which policy the transfer runs under, and
// what must come of it.
struct Row {
  // Also becomes the test's name with everything but letters and digits dropped, so names must
  // still differ after that.
  std::string name;
  std::vector<PackageFault> faults;  // one per request, in order
  int corruptChunk = -1;             // delivered with a flipped byte...
  int corruptTimes = 0;              // ...this often
  bool freshLinks = false;           // a resolver asked again after each failure; 401/403 are transient
  bool wholeFile = false;            // a 200 answer is taken as the whole file
  int cancelAtWait = 0;              // the context ends during this wait (from 1)
  int64_t cancelAtBytes = 0;         // ... or when progress reaches this many bytes
  int64_t chunk = 1024;
  // Three full chunks of 1024 and a last one of 500 bytes, so a default row has chunks 0 to 3.
  int64_t size = 3572;
  // Expected:
  std::string error;            // empty: the file is complete
  std::vector<int64_t> ranges;  // chunk index per 206 answer; -1 for any other status
  std::vector<int64_t> waits;   // seconds
  int links = 1;                // resolver calls
  // With -1 the file is not checked, -2 means it must not exist, and from 0 on it is the exact
  // length of the prefix kept.
  int64_t partial = -1;         // partial file size after a failure
  int repairs = 0;              // repair reports
  // Checked only when the transfer succeeds; if true, the running digest must also equal that of
  // the whole content.
  bool digestCoversFile = true;
};

// The parameter is an index into rows().
class RangeTransferTable : public ::testing::TestWithParam<int> {};

// The state of one row's run: the host with its content, and what the callbacks record. The host
// is built on the service, so it is declared later and destroyed earlier.
struct Bench {
  test::FakeService service;
  test::TempDir dir;
  std::string content;
  std::vector<std::string> digests;
  std::unique_ptr<test::PackageHost> host;
  int links = 0;
  std::vector<int64_t> waits;
  std::vector<std::string> messages;

  Bench(int64_t size, int64_t chunk) : content(pattern(size)) {
    // Cuts the content just as the transfer does, the last piece being shorter where the size is
    // not a multiple of the chunk.
    for (int64_t s = 0; s < size; s += chunk) {
      digests.push_back(
          sha256Hex(std::string_view(content).substr(static_cast<size_t>(s), static_cast<size_t>(chunk))));
    }
    host = std::make_unique<test::PackageHost>(service, "/files/archive.bin", content);
  }
  fs::path partial() const { return dir / "archive.bin.partial"; }
};

// The link callback holds a reference to the bench, which must therefore outlive the policy.
RangeTransferPolicy policyFor(Bench& b, const Row& row) {
  RangeTransferPolicy p;
  // Numbers each link it hands out, so the final count tells how often the transfer asked for one.
  p.link = [&b](const Context&) -> Result<std::string> { return b.host->url() + "?link=" + std::to_string(++b.links); };
  p.freshLinkAfterFailure = row.freshLinks;
  // Without fresh links the policy keeps its default test, under which a 403 ends the transfer.
  if (row.freshLinks) p.transientStatus = [](int s) { return s == 401 || s == 403 || transientHttpStatus(s); };
  p.wholeFile = row.wholeFile;
  // Attempts count from 0, which gives 2, 4, 8 and 16 seconds and then 30 for each further wait,
  // as the rows list them.
  p.wait = [](const TransientFailure&, int attempt) { return retryBackoff(attempt, 2s, 30s); };
  return p;
}

// The words of this table's download.
std::string eventText(const TransferEvent& e) {
  switch (e.what) {
    case TransferEvent::What::Repairing:
      return fmt::format("repair {} of 3", e.count);
    case TransferEvent::What::Waiting:
      return "pacing " + formatWait(e.wait);
    default:
      // Other events, such as plain progress, are recorded as empty text and do not count as
      // repairs.
      return "";
  }
}

// Turns a failure into the short text the rows compare with. Wrapped failures are spelled out by
// recursion, as in "range at 1024 failed three times: streamed mismatch".
std::string failureText(const Error& e) {
  using W = TransferFailure::What;
  const TransferFailure* f = e.as<TransferFailure>();
  // Errors of another kind keep their own message; this is how "context canceled" reaches the
  // comparison.
  if (f == nullptr) return e.message();
  switch (f->what) {
    case W::RangeContract:
      return "invalid range";
    case W::StreamedMismatch:
      return "streamed mismatch";
    case W::SavedMismatch:
      return "saved mismatch";
    case W::RollbackFailed:
      return "rollback: " + e.cause()->message();
    case W::RepairsExhausted:
      return fmt::format("range at {} failed {}: {}", f->start, timesInWords(f->count), failureText(*e.cause()));
    case W::Unavailable:
      // Status 0 means that no HTTP status explains the failure, so the cause's message is used
      // instead.
      return f->status != 0 ? fmt::format("unavailable: HTTP {}", f->status) : "unavailable: " + e.cause()->message();
    case W::WholeDifferentSize:
      return "whole: different size";
    case W::WholeEndedEarly:
      return "whole: ended early";
    case W::WholeChunkFailed:
      return fmt::format("whole: chunk {} failed", f->count);
    case W::WholeBeyondSize:
      return "whole: beyond size";
    case W::WholeSizeMismatch:
      return "whole: size mismatch";
    case W::RestartFailed:
      return "restart: " + e.cause()->message();
  }
  return e.message();
}

// Built once on first use, so the suite's registration and the test bodies index the same table.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = [] {
    const auto st = [](int s) { return PackageFault::httpStatus(s); };
    const auto ok = PackageFault::none();
    std::vector<Row> t;
    t.push_back({.name = "clean", .ranges = {0, 1, 2, 3}});
    // --- status ---
    t.push_back({.name = "503 waits and asks the same link again",
                 .faults = {ok, st(503)},
                 .ranges = {0, -1, 1, 2, 3},
                 .waits = {2}});
    // The eighth failure ends the call without another wait, hence eight requests but seven waits.
    // Nothing was verified, so no partial file may exist.
    t.push_back({.name = "eight 429 end the call",
                 .faults = {st(429), st(429), st(429), st(429), st(429), st(429), st(429), st(429)},
                 .error = "unavailable: HTTP 429",
                 .ranges = {-1, -1, -1, -1, -1, -1, -1, -1},
                 .waits = {2, 4, 8, 16, 30, 30, 30},
                 .partial = -2});
    // The verified chunk 0 stays on disk although the call fails.
    t.push_back({.name = "404 is not retried",
                 .faults = {ok, st(404)},
                 .error = "invalid range",
                 .ranges = {0, -1},
                 .partial = 1024});
    // --- range reply ---
    t.push_back({.name = "wrong Content-Range",
                 .faults = {PackageFault::contentRange("bytes 0-1023/9999")},
                 .error = "invalid range",
                 .ranges = {0},
                 .partial = -2});
    t.push_back({.name = "200 without a whole-file policy",
                 .faults = {PackageFault::wholeFile200()},
                 .error = "invalid range",
                 .ranges = {-1},
                 .partial = -2});
    // The content arrives in one answer that is not a 206, so the only entry is -1. The result
    // must report that the running digest does not cover the file.
    t.push_back({.name = "200 to the first range is the whole file",
                 .faults = {PackageFault::wholeFile200()},
                 .wholeFile = true,
                 .ranges = {-1},
                 .digestCoversFile = false});
    // The third request gets the 200; the transfer then asks for chunks 0 and 1 again although
    // both had been verified.
    t.push_back({.name = "200 to a later range starts again from 0",
                 .faults = {ok, ok, PackageFault::wholeFile200()},
                 .wholeFile = true,
                 .ranges = {0, 1, -1, 0, 1, 2, 3},
                 .digestCoversFile = false});
    // Two bad deliveries and a good one make three requests for chunk 1. Repairs do not wait, so
    // the list of waits stays empty.
    t.push_back({.name = "a corrupt delivery is repaired",
                 .corruptChunk = 1,
                 .corruptTimes = 2,
                 .ranges = {0, 1, 1, 1, 2, 3},
                 .repairs = 2});
    // The third bad delivery ends the call instead of starting a repair, so only two repairs are
    // reported.
    t.push_back({.name = "three corrupt deliveries end the call",
                 .corruptChunk = 1,
                 .corruptTimes = 3,
                 .error = "range at 1024 failed three times: streamed mismatch",
                 .ranges = {0, 1, 1, 1},
                 .partial = 1024,
                 .repairs = 2});
    // A short body counts as a bad delivery and is repaired at once, unlike the dropped connection
    // in the next rows.
    t.push_back({.name = "a short body is repaired",
                 .faults = {ok, PackageFault::shortBody()},
                 .ranges = {0, 1, 1, 2, 3},
                 .repairs = 1});
    // --- break in mid-body ---
    t.push_back({.name = "a broken body is retried after a wait, not repaired",
                 .faults = {ok, PackageFault::dropMidBody()},
                 .ranges = {0, 1, 1, 2, 3},
                 .waits = {2}});
    // Two good answers and eight drops make ten requests, eight of them for chunk 2, with seven
    // waits between those. The expected error stops after "unavailable: " because the rest is the
    // cause's own message.
    t.push_back({.name = "broken bodies use the transient budget and keep the verified prefix",
                 .faults = {ok, ok, PackageFault::dropMidBody(), PackageFault::dropMidBody(),
                            PackageFault::dropMidBody(), PackageFault::dropMidBody(), PackageFault::dropMidBody(),
                            PackageFault::dropMidBody(), PackageFault::dropMidBody(), PackageFault::dropMidBody()},
                 .error = "unavailable: ",
                 .ranges = {0, 1, 2, 2, 2, 2, 2, 2, 2, 2},
                 .waits = {2, 4, 8, 16, 30, 30, 30},
                 .partial = 2048});
    // --- link expiry ---
    t.push_back({.name = "403 of an expired link fetches a fresh link",
                 .faults = {ok, st(403)},
                 .freshLinks = true,
                 .ranges = {0, -1, 1, 2, 3},
                 .waits = {2},
                 .links = 2});
    t.push_back({.name = "403 with a fixed link is final",
                 .faults = {ok, st(403)},
                 .error = "invalid range",
                 .ranges = {0, -1},
                 .partial = 1024});
    // With fresh links, a dropped connection also leads to a new link, not just a refused status.
    t.push_back({.name = "a broken body with fresh links asks for a new link",
                 .faults = {PackageFault::dropMidBody()},
                 .freshLinks = true,
                 .ranges = {0, 0, 1, 2, 3},
                 .waits = {2},
                 .links = 2});
    // --- cancel ---
    t.push_back({.name = "cancel during a wait keeps the verified prefix",
                 .faults = {ok, ok, st(503)},
                 .cancelAtWait = 1,
                 .error = "context canceled",
                 .ranges = {0, 1, -1},
                 .waits = {2},
                 .partial = 2048});
    // Chunk 1 covers 5 to 10 MiB, so reaching 9 MiB cancels in its middle; its bytes are dropped
    // and only chunk 0 remains.
    t.push_back({.name = "cancel in a range keeps the chunks before it",
                 .cancelAtBytes = 9 * kMiB,
                 .chunk = 5 * kMiB,
                 .size = 12 * kMiB + 100,
                 .error = "context canceled",
                 .ranges = {0, 1},
                 .partial = 5 * kMiB});
    // 4 MiB is exactly the end of chunk 0: its data is complete and must be kept, but chunk 1 is
    // no longer requested.
    t.push_back({.name = "cancel after a range's last byte keeps the range",
                 .cancelAtBytes = 4 * kMiB,
                 .chunk = 4 * kMiB,
                 .size = 8 * kMiB + 100,
                 .error = "context canceled",
                 .ranges = {0},
                 .partial = 4 * kMiB});
    // Here a single answer carries all chunks, and the four of 1 MiB that verified before the
    // cancel must survive.
    t.push_back({.name = "cancel in a whole-file answer keeps the chunks that verified",
                 .faults = {PackageFault::wholeFile200()},
                 .wholeFile = true,
                 .cancelAtBytes = 4 * kMiB,
                 .chunk = kMiB,
                 .size = 6 * kMiB + 100,
                 .error = "context canceled",
                 .ranges = {-1},
                 .partial = 4 * kMiB});
    return t;
  }();
  return table;
}

TEST_P(RangeTransferTable, Row) {
  const Row& row = rows()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(row.name);
  Bench b(row.size, row.chunk);
  // The host uses up one fault per request, so the order in the row is the order of requests.
  for (const auto& f : row.faults) b.host->pushFault(f);
  if (row.corruptChunk >= 0) b.host->corruptChunk(row.chunk, row.corruptChunk, row.corruptTimes);

  Context ctx = Context::background().withCancel();
  Seams seams;
  // Stands in for real sleeping: it records the seconds and returns at once, so rows with long
  // backoffs finish quickly. Returning the context's state lets a cancel made here end the wait
  // with an error.
  seams.wait = [&](const Context& c, Clock::duration d) -> Status {
    b.waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    if (static_cast<int>(b.waits.size()) == row.cancelAtWait) ctx.cancel();
    return c.check();
  };
  const TransferEvents events = [&](const TransferEvent& e) {
    b.messages.push_back(eventText(e));
    // Cancels from inside the progress callback, so the transfer meets the cancel while it is
    // handling data.
    if (row.cancelAtBytes > 0 && e.done >= row.cancelAtBytes) ctx.cancel();
  };
  const RangeTransferPolicy policy = policyFor(b, row);
  BackgroundSha256 whole;
  const RangeTransferTarget target{.partial = b.partial(),
                                   .chunks = ChunkMap(row.size, row.chunk),
                                   .digests = b.digests,
                                   .from = 0,
                                   .wholeDigest = &whole};
  HttpClient client{HttpClientOptions{}};
  auto end = runRangeTransfer(ctx, seams, client, target, policy, {.events = events});

  std::vector<int64_t> ranges;
  for (const auto& r : b.host->requests()) {
    if (r.status != 206) {
      ranges.push_back(-1);
      continue;
    }
    // Skips the six characters of "bytes=", and stoll stops at the dash: "bytes=1024-2047" gives
    // 1024, which is chunk 1 for chunks of 1024.
    const int64_t start = std::stoll(r.range.substr(6));
    ranges.push_back(start / row.chunk);
  }
  EXPECT_EQ(ranges, row.ranges);
  EXPECT_EQ(b.waits, row.waits);
  EXPECT_EQ(b.links, row.links);
  int repairs = 0;
  for (const auto& m : b.messages) repairs += m.starts_with("repair ") ? 1 : 0;
  EXPECT_EQ(repairs, row.repairs);

  if (row.error.empty()) {
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(test::readText(b.partial()), b.content);
    EXPECT_EQ(end->digestCoversFile, row.digestCoversFile);
    // After a whole-file answer the running digest is not meant to match, so it is compared only
    // when the result says that it covers the file.
    if (end->digestCoversFile) {
      EXPECT_EQ(whole.finishHex(), sha256Hex(b.content));
    }
    return;
  }
  ASSERT_FALSE(end);
  // A prefix match, so a row may leave out the part of the message that comes from the cause.
  EXPECT_TRUE(failureText(end.error()).starts_with(row.error)) << end.error().message();
  // The text alone could come from another error, so the kind is checked as well.
  if (row.error == "context canceled") {
    EXPECT_TRUE(end.error().is(errCanceled())) << end.error().message();
  }
  if (row.partial == -2) {
    EXPECT_FALSE(fs::exists(b.partial()));
  } else if (row.partial >= 0) {
    // The partial file is exactly the verified prefix.
    EXPECT_EQ(test::readText(b.partial()), b.content.substr(0, static_cast<size_t>(row.partial)));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RangeTransferTable, ::testing::Range(0, static_cast<int>(rows().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string name;
                           for (char c : rows()[static_cast<size_t>(info.param)].name) {
                             // GoogleTest does not accept spaces or punctuation in these names.
                             // The cast matters because isalnum is undefined for negative values.
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

TEST(RangeTransferHelpers, BackoffDoublesToItsCap) {
  std::vector<int64_t> got;
  for (int a = 0; a < 8; ++a)
    got.push_back(std::chrono::duration_cast<std::chrono::seconds>(retryBackoff(a, 1s, 8s)).count());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 4, 8, 8, 8, 8, 8}));
  // Doubling 400 times would overflow any integer type, so this checks that a huge attempt number
  // still gives the cap.
  EXPECT_EQ(retryBackoff(400, 2s, 30s), Clock::duration(30s));
  // The rows on expired links rely on this: 403 is retried only where policyFor adds it.
  EXPECT_FALSE(transientHttpStatus(403));
  EXPECT_TRUE(transientHttpStatus(425));
  EXPECT_EQ(formatWait(90s), "1m30s");
}

}  // namespace cv::transfer_table
