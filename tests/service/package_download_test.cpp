/*
 * Tests the chunked download of a player package against an HTTP service running in the test
 * process. Most tests build a Download, which hosts a freshly made zip and holds the artifact that
 * pins it. They queue faults on the host or write a saved file first, then call run() and compare
 * the returned path or error, the requests the host saw, the progress reports and the bytes left
 * on disk. Queued faults are used up one per request, so order matters and a none() entry lets an
 * earlier chunk through. The last tests call the retry delay, progress writer, hashing and package
 * validation directly.
 */
#include "service/package_download.h"
#include "service/package_download_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "service/package_extract.h"
#include "support/fake_service.h"
#include "support/package_host.h"
#include "support/sandbox.h"
#include "support/zip_builder.h"
#include "transfer/file_hash.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PackageFault;

// One message covers every refused answer in RefusesRangesThatBreakTheContract, whatever part of
// the answer was wrong.
const std::string kInvalidRange = "the player package server returned an invalid immutable download range";
constexpr int64_t kMiB = 1048576;

// The fixed seed gives the same bytes on every run, so chunk counts and digests are repeatable.
// Each output of the generator is cut to its low eight bits, so zero bytes and bytes above 127
// occur too.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A real package of about `payload` bytes (stored, so chunk boundaries cut
// through real data) hosted on the fake service, and the artifact pinning it.
struct Download {
  // The host is built on this service, so the service is declared first and is destroyed after it.
  test::FakeService service;
  test::TempDir dir;
  test::PackageSpec recipe;
  std::string bytes;
  std::unique_ptr<test::PackageHost> host;
  ClientArtifact artifact;
  // Reports pile up across calls of run(); a test that looks at a second call alone clears them
  // first.
  std::vector<ProgressUpdate> reports;
  std::vector<Clock::duration> waits;
  // Runs inside the progress callback, after the report is recorded, so a test can cancel or
  // change the file at an exact point of the download.
  std::function<void(const ProgressUpdate&)> onReport;
  PackageDownloadChecks checks;
  // Retry waits are recorded and end at once.
  Seams seams{.wait = [this](const Context& ctx, Clock::duration d) -> Status {
    // Returning the context's state lets a cancellation during the wait end the download, while an
    // uncancelled wait succeeds without any real delay.
    waits.push_back(d);
    return ctx.check();
  }};

  // With the default 1024-byte chunks and 5000 bytes of noise, the zip's own headers and entries
  // bring the package to six chunks, the last one shorter than the others.
  explicit Download(int64_t chunkSize = 1024, size_t payload = 5000,
                    const std::string& path = "/downloads/packages/test.zip") {
    // This digest is separate from the package's own: it ends up as the name of the cached file,
    // whereas packageSHA is what the If-Match header and the whole-file check use.
    recipe.sha256 = sha256Hex("the mod archive");
    auto zip = test::packageZip(recipe);
    zip.file("Mods/TestMod/data.bin", noise(payload, 7));
    bytes = zip.build();
    // The host gets the same bytes the artifact is computed from, so a download without faults
    // passes every check. Tests that need a mismatch change one side afterwards.
    host = std::make_unique<test::PackageHost>(service, path, bytes);
    artifact = test::packageArtifact(bytes, recipe, chunkSize, path);
  }

  // Each call goes through the same folder, artifact and service, so a second call sees whatever
  // the first left on disk. The default context is never cancelled, which lets a test resume after
  // cancelling its own context.
  Result<fs::path> run(const Context& ctx = Context::background()) {
    return ensurePackageWithChecks(
        ctx, seams, dir.path(), service.url(),
        [this](const ProgressUpdate& u) {
          reports.push_back(u);
          if (onReport) onReport(u);
        },
        artifact, checks);
  }
  fs::path finalPath() const { return dir / ("packages/" + artifact.sha256 + ".zip"); }
  // The unfinished download sits beside the final file under the same name plus a suffix, so
  // completing it is a rename within one folder.
  fs::path partialPath() const { return dir / ("packages/" + artifact.sha256 + ".zip.partial"); }
  int64_t chunks() const { return static_cast<int64_t>(artifact.packageChunks.size()); }
  std::vector<std::string> messages(Stage stage) const {
    std::vector<std::string> out;
    for (const auto& r : reports) {
      if (r.stage == stage) out.push_back(r.message);
    }
    return out;
  }
  // Lists only requests that reached the package host, in order of arrival; a redirect answered by
  // another route does not show up here.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : host->requests()) out.push_back(r.range);
    return out;
  }
  std::string rangeHeader(int64_t chunk) const {
    // Byte ranges include their last byte, hence the minus one, and the last chunk is clipped to
    // the package size. For a package of 5500 bytes, chunk 1 gives bytes=1024-2047 and chunk 5
    // gives bytes=5120-5499 instead of 5120-6143.
    const int64_t s = chunk * artifact.packageChunkSize;
    const int64_t e = std::min(artifact.sizeBytes, s + artifact.packageChunkSize) - 1;
    return "bytes=" + std::to_string(s) + "-" + std::to_string(e);
  }
  void writePartial(const std::string& data) {
    // The folder does not exist until the first download makes it, so a test that plants a file
    // has to create it.
    fs::create_directories(dir / "packages");
    test::writeText(partialPath(), data);
  }
};

// Flips one byte of the file in place.
void spoilByte(const fs::path& file, int64_t offset) {
  // Opening for both reading and writing keeps the existing content; opening for writing alone
  // would truncate the file.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset);
  const char c = static_cast<char>(f.get());
  // Reading the byte moved the position past it, and a file stream needs a seek between a read and
  // a write.
  f.seekp(offset);
  // XOR with a nonzero value changes the byte whatever it was. A second call at the same offset
  // would restore it, so callers make sure to spoil a byte once.
  f.put(static_cast<char>(c ^ 0x5a));
}

// A one-shot signal between the test's threads; waiting gives up after a
// while so that a fault fails the test instead of hanging it.
class Latch {
 public:
  // May be called repeatedly, as the progress callbacks do; calls after the first change nothing.
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lk(mu_);
    // The predicate is tested before sleeping, so an open() that came earlier is not missed. The
    // result is false only when 30 seconds pass without the signal, and callers assert on it.
    return cv_.wait_for(lk, 30s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string toUpperHex(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF. Digits pass through unchanged, so a hexadecimal digest stays the same number.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  // A failed stat is recorded without stopping the test; st was zeroed, so the function then
  // returns 0.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission bits along with set-user-ID,
  // set-group-ID and sticky, so an unexpected special bit fails the comparison too.
  return st.st_mode & 07777;
}

TEST(PackageDownload, FetchesEveryChunkWithPinnedRangesAndRenames) {
  Download d;
  // Guards the loop below against passing on a package so small that it has hardly any chunk
  // boundaries.
  ASSERT_GE(d.chunks(), 5);
  auto path = d.run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, d.finalPath());
  EXPECT_EQ(test::readText(*path), d.bytes);
  EXPECT_FALSE(fs::exists(d.partialPath()));
  EXPECT_EQ(modeOf(d.dir / "packages"), 0755u);
  EXPECT_EQ(modeOf(*path), 0600u);

  auto reqs = d.host->requests();
  // Has to stop the test on a mismatch, since the loop indexes reqs by chunk number.
  ASSERT_EQ(static_cast<int64_t>(reqs.size()), d.chunks());
  for (int64_t k = 0; k < d.chunks(); ++k) {
    EXPECT_EQ(reqs[k].range, d.rangeHeader(k));
    // If-Match takes a quoted entity tag. Pinning each range to the package digest keeps chunks of
    // two different packages from being mixed.
    EXPECT_EQ(reqs[k].ifMatch, "\"" + d.artifact.packageSHA + "\"");
    // Offsets and chunk digests refer to the stored bytes, so a compressed answer could not be
    // checked against them.
    EXPECT_EQ(reqs[k].acceptEncoding, "identity");
    EXPECT_EQ(reqs[k].status, 206);
  }
  ASSERT_GE(d.reports.size(), 3u);
  EXPECT_EQ(d.reports.front().stage, Stage::CheckingDownloadSpace);
  // The package is only a few kilobytes, which rounds to 0.0 MiB.
  EXPECT_EQ(d.reports.front().message, "Checking space to download the remaining 0.0 MiB of Test Mod…");
  EXPECT_EQ(d.reports[1].stage, Stage::Downloading);
  EXPECT_EQ(d.reports[1].message, "Downloading Test Mod…");
  EXPECT_EQ(d.reports[1].bytesDone, 0);
  EXPECT_EQ(d.reports.back().stage, Stage::Verifying);
  EXPECT_EQ(d.reports.back().message, "Verifying the exact package identity for Test Mod…");
  EXPECT_EQ(d.reports.back().bytesDone, d.artifact.sizeBytes);
  EXPECT_EQ(d.reports.back().bytesTotal, d.artifact.sizeBytes);
  // A download without faults must not pause between chunks.
  EXPECT_TRUE(d.waits.empty());

  // Now cached: no request at all.
  d.reports.clear();
  auto again = d.run();
  ASSERT_TRUE(again);
  ASSERT_EQ(d.reports.size(), 1u);
  EXPECT_EQ(d.reports[0].stage, Stage::Cached);
  EXPECT_EQ(d.reports[0].message, "Using the verified local copy of Test Mod.");
  // The host's count still includes the first run, so an equal count means the second run sent
  // nothing.
  EXPECT_EQ(d.host->requestCount(), reqs.size());
}

TEST(PackageDownload, ReplacesADamagedCachedCopy) {
  Download d;
  fs::create_directories(d.dir / "packages");
  std::string damaged = d.bytes;
  // Flipping one bit keeps the size unchanged, so only a digest of the content can reveal the
  // damage.
  damaged[damaged.size() / 2] ^= 1;
  test::writeText(d.finalPath(), damaged);
  auto path = d.run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(test::readText(*path), d.bytes);
  // The damaged copy is not used as a starting point: all chunks are fetched again, even though
  // only one of them differs.
  EXPECT_EQ(static_cast<int64_t>(d.host->requestCount()), d.chunks());
}

TEST(PackageDownload, ResumesFromTheLastVerifiedChunk) {
  struct Case {
    std::string label;
    std::function<std::string(const Download&)> partial;
    int64_t firstChunk;  // first range requested; -1: no request
    bool damagedMessage = false;
    // Number of saved chunks that pass their digest and are reported one by one before the
    // download goes on.
    int verifiedReports = 0;
  };
  const int64_t c = 1024;
  const std::vector<Case> cases = {
      {"two and a half chunks", [c](const Download& d) { return d.bytes.substr(0, c * 5 / 2); }, 2, false, 2},
      {"second chunk corrupt",
       [c](const Download& d) {
         auto s = d.bytes.substr(0, c * 3);
         // Offset 1034 lies in chunk 1. Chunk 2 is intact but comes after the damage, so it is
         // fetched again as well, which makes five requests in all.
         s[c + 10] ^= 0x01;
         return s;
       },
       1, true, 1},
      {"larger than the package", [](const Download& d) { return d.bytes + "extra"; }, 0},
      {"empty", [](const Download&) { return std::string(); }, 0},
      {"complete", [](const Download& d) { return d.bytes; }, -1, false, 6},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Download d;
    ASSERT_EQ(d.chunks(), 6);
    d.writePartial(tc.partial(d));
    auto path = d.run();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(test::readText(*path), d.bytes);
    auto ranges = d.ranges();
    // A complete saved file is verified and renamed without contacting the host.
    if (tc.firstChunk < 0) {
      EXPECT_TRUE(ranges.empty());
    } else {
      ASSERT_FALSE(ranges.empty());
      EXPECT_EQ(ranges.front(), d.rangeHeader(tc.firstChunk));
      // One request for each remaining chunk; resuming at chunk 2 of 6 gives four.
      EXPECT_EQ(static_cast<int64_t>(ranges.size()), d.chunks() - tc.firstChunk);
    }
    auto damaged = d.messages(Stage::Downloading);
    EXPECT_EQ(std::count(damaged.begin(), damaged.end(),
                         "A damaged saved range was removed; resuming from the last verified byte…"),
              tc.damagedMessage ? 1 : 0);
    int verified = 0;
    for (const auto& r : d.reports) {
      if (r.message == "Checking the saved portion of Test Mod before resuming…") {
        ++verified;
        // Reports count whole verified chunks: 1024, 2048 and so on. The sixth would be 6144, so
        // it is capped at the package size.
        EXPECT_EQ(r.bytesDone, std::min<int64_t>(verified * c, d.artifact.sizeBytes));
      }
    }
    EXPECT_EQ(verified, tc.verifiedReports);
  }
}

TEST(PackageDownload, RefusesRangesThatBreakTheContract) {
  struct Case {
    std::string label;
    std::function<void(Download&)> arrange;
    bool succeeds = false;
  };
  const std::vector<Case> cases = {
      {"200 with the whole file", [](Download& d) { d.host->pushFault(PackageFault::wholeFile200()); }},
      {"no ETag", [](Download& d) { d.host->pushFault(PackageFault::noETag()); }},
      {"weak ETag of another digest",
       [](Download& d) { d.host->pushFault(PackageFault::weakETag(std::string(64, 'e'))); }},
      {"Content-Range of another start",
       [](Download& d) {
         // The length is a correct 1024 bytes but the start is off by one, so a check of the
         // length alone would let it pass.
         d.host->pushFault(PackageFault::contentRange("bytes 1-1024/" + std::to_string(d.bytes.size())));
       }},
      {"Content-Range of another total",
       [](Download& d) { d.host->pushFault(PackageFault::contentRange("bytes 1024-2047/99999")); }},
      {"Content-Range of unknown total",
       [](Download& d) { d.host->pushFault(PackageFault::contentRange("bytes 1024-2047/*")); }},
      {"404", [](Download& d) { d.host->pushFault(PackageFault::httpStatus(404)); }},
      {"416", [](Download& d) { d.host->pushFault(PackageFault::httpStatus(416)); }},
      {"412 after the package changed", [](Download& d) { d.host->replaceContent(d.bytes + "changed"); }},
      {"weak ETag of the right digest",
       [](Download& d) { d.host->pushFault(PackageFault::weakETag(toUpperHex(d.artifact.packageSHA))); }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Download d;
    // With chunk 0 saved, the first request asks for bytes 1024-2047, which is what the
    // Content-Range cases above are written against.
    d.writePartial(d.bytes.substr(0, 1024));  // the first chunk is already saved
    tc.arrange(d);
    auto path = d.run();
    if (tc.succeeds) {
      ASSERT_TRUE(path) << path.error().message();
      continue;
    }
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), kInvalidRange);
    // A broken contract is final, unlike the transient statuses of the next test: asking again is
    // not expected to help.
    EXPECT_EQ(d.host->requestCount(), 1u) << "no retry";
    EXPECT_EQ(fs::file_size(d.partialPath()), 1024u) << "the verified first chunk stays";
    EXPECT_FALSE(fs::exists(d.finalPath()));
  }
}

TEST(PackageDownload, RetriesTransientAnswersOnTheirSchedule) {
  struct Case {
    std::string label;
    std::vector<PackageFault> faults;
    std::vector<Clock::duration> waits;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"503 Retry-After 5", {PackageFault::httpStatus(503, "5")}, {5s}, {"5s"}},
      {"429 Retry-After 600", {PackageFault::httpStatus(429, "600")}, {60s}, {"1m0s"}},
      {"504 Retry-After 0", {PackageFault::httpStatus(504, " 0 ")}, {0s}, {"0s"}},
      {"every transient status",
       {PackageFault::httpStatus(408), PackageFault::httpStatus(425), PackageFault::httpStatus(429),
        PackageFault::httpStatus(500), PackageFault::httpStatus(502), PackageFault::httpStatus(503),
        PackageFault::httpStatus(504)},
       {2s, 4s, 8s, 16s, 30s, 30s, 30s},
       {"2s", "4s", "8s", "16s", "30s", "30s", "30s"}},
      {"unparsable Retry-After", {PackageFault::httpStatus(503, "soon")}, {2s}, {"2s"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Download d;
    // Lets chunk 0 through, so the faults hit chunk 1 and each pacing report shows 1024 bytes
    // done.
    d.host->pushFault(PackageFault::none());
    for (const auto& f : tc.faults) d.host->pushFault(f);
    auto path = d.run();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(d.waits, tc.waits);
    std::vector<std::string> expected;
    for (const auto& s : tc.shown) {
      expected.push_back("The download service is pacing this large package. Retrying in " + s + "…");
    }
    std::vector<std::string> pacing;
    for (const auto& r : d.reports) {
      if (r.message.starts_with("The download service is pacing")) {
        pacing.push_back(r.message);
        EXPECT_EQ(r.bytesDone, 1024) << "the range start";
      }
    }
    EXPECT_EQ(pacing, expected);
    EXPECT_EQ(test::readText(*path), d.bytes);
  }
}

TEST(PackageDownload, GivesUpAfterEightTransientFailures) {
  Download d;
  d.host->pushFault(PackageFault::none());
  d.host->pushFault(PackageFault::httpStatus(429), 8);
  auto path = d.run();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            "the package download stayed unavailable after retries (HTTP 429); the partial download is safe to "
            "resume");
  EXPECT_EQ(errorKind(path.error()), ErrorKind::upstream);
  // One request for chunk 0 and eight failed attempts at chunk 1.
  EXPECT_EQ(d.host->requestCount(), 9u);
  // No wait follows the eighth failure, since no attempt comes after it.
  EXPECT_EQ(d.waits.size(), 7u);
  EXPECT_EQ(fs::file_size(d.partialPath()), 1024u);
}

TEST(PackageDownload, TransportErrorsAreTransient) {
  test::FakeService deadService;
  const std::string dead = deadService.url() + "/gone.zip";
  // Stop it only once it is surely serving.
  LimitedBody ignored;
  ASSERT_TRUE(sendAndRead(
      defaultHttpClient(), Context::background(), HttpRequest{.url = dead},
      [](const HttpResponse&) { return int64_t{0}; }, ignored));
  deadService.stop();

  {  // One failed connection, then the package.
    Download d(1024, 5000, "/downloads/packages/real.zip");
    int calls = 0;
    d.service.route("GET", "/pkg", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // The first request is sent to the stopped service, so the attempt fails without any HTTP
      // status. The second is sent to the real package.
      res.set_header("Location", ++calls == 1 ? dead : d.host->url());
    });
    // A path without a host is resolved against the service URL given to run().
    d.artifact.packageURL = "/pkg";
    auto path = d.run();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(d.waits, std::vector<Clock::duration>{2s});
    // The redirected requests carried the range headers.
    for (const auto& r : d.host->requests()) {
      EXPECT_TRUE(r.range.starts_with("bytes="));
      EXPECT_EQ(r.ifMatch, "\"" + d.artifact.packageSHA + "\"");
    }
  }
  {  // Never reachable.
    Download d;
    d.artifact.packageURL = dead;
    auto path = d.run();
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().message().starts_with(
        "the package download stayed unavailable; the partial download is safe to resume: Get \""))
        << path.error().message();
    // A connection that never works uses the same schedule as a transient status: eight attempts
    // with seven waits between them.
    EXPECT_EQ(d.waits.size(), 7u);
  }
  {  // A redirect loop ends each attempt after 10 hops.
    Download d;
    d.service.route("GET", "/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    d.artifact.packageURL = "/loop";
    auto path = d.run();
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().message().ends_with("stopped after 10 redirects")) << path.error().message();
    // Each attempt sends the first request and follows ten redirects, which makes 11 requests, and
    // a failed attempt counts as transient, so there are eight: 88 in all.
    EXPECT_EQ(d.service.requestCount("/loop"), 8u * 11u);
  }
}

TEST(PackageDownload, RepairsDamagedRangesTwiceThenStops) {
  struct Case {
    std::string label;
    std::function<void(Download&)> arrange;
    std::string cause;  // empty: the repair succeeds
    int repairs;
  };
  const std::string corruptCause = "downloaded range did not match Cindervale's immutable chunk checksum";
  const std::vector<Case> cases = {
      {"corrupt twice", [](Download& d) { d.host->corruptChunk(1024, 2, 2); }, "", 2},
      {"corrupt three times", [](Download& d) { d.host->corruptChunk(1024, 2, 3); }, corruptCause, 2},
      {"short body once",
       [](Download& d) {
         // Chunks 0 and 1 take the two none() entries, which leaves the short body for chunk 2.
         d.host->pushFault(PackageFault::none(), 2);
         d.host->pushFault(PackageFault::shortBody());
       },
       "", 1},
      {"short body three times",
       [](Download& d) {
         d.host->pushFault(PackageFault::none(), 2);
         d.host->pushFault(PackageFault::shortBody(), 3);
       },
       "range stopped at 1023 of 1024 bytes", 2},
      {"one byte too long three times",
       [](Download& d) {
         d.host->pushFault(PackageFault::none(), 2);
         d.host->pushFault(PackageFault::longBody(), 3);
       },
       "range stopped at 1025 of 1024 bytes", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Download d;
    tc.arrange(d);
    auto path = d.run();
    std::vector<std::string> repairs;
    for (const auto& r : d.reports) {
      if (r.message.starts_with("A saved range failed verification")) {
        repairs.push_back(r.message);
        EXPECT_EQ(r.bytesDone, 2048);
      }
    }
    std::vector<std::string> wantRepairs;
    // The message counts against three, but the third failure ends the download instead of
    // announcing a repair, so at most "2 of 3" appears.
    for (int k = 1; k <= tc.repairs; ++k) {
      wantRepairs.push_back("A saved range failed verification. Repairing it automatically (" + std::to_string(k) +
                            " of 3)…");
    }
    EXPECT_EQ(repairs, wantRepairs);
    // Each failed delivery is fetched again before anything after it is
    // requested: 0, 1, 2, 2 (repair), ..., 3, ...
    std::vector<std::string> wantRanges = {d.rangeHeader(0), d.rangeHeader(1)};
    // A successful repair needs one delivery more than the number of repairs: after two corrupt
    // deliveries chunk 2 is requested three times. A failing case stops after three as well, and
    // chunk 3 is never requested.
    const int deliveries = tc.cause.empty() ? tc.repairs + 1 : 3;
    for (int k = 0; k < deliveries; ++k) wantRanges.push_back(d.rangeHeader(2));
    if (tc.cause.empty()) {
      for (int64_t c = 3; c < d.chunks(); ++c) wantRanges.push_back(d.rangeHeader(c));
    }
    EXPECT_EQ(d.ranges(), wantRanges);
    if (tc.cause.empty()) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(test::readText(*path), d.bytes);
      continue;
    }
    ASSERT_FALSE(path);
    const std::string prefix =
        "package range at 2048 failed integrity checks three times; the verified partial download is safe to "
        "resume: ";
    EXPECT_TRUE(path.error().message().starts_with(prefix + tc.cause)) << path.error().message();
    EXPECT_EQ(fs::file_size(d.partialPath()), 2048u) << "the partial file ends where the failing range starts";
    EXPECT_FALSE(fs::exists(d.finalPath()));

    // A new call gives the range three fresh attempts and resumes there.
    auto resumed = d.run();
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(test::readText(*resumed), d.bytes);
    EXPECT_EQ(d.host->requests().back().range, d.rangeHeader(d.chunks() - 1));
  }
}

TEST(PackageDownload, NoticesARangeChangedOnDiskAfterItStreamedCorrectly) {
  Download d;
  int tampered = 0;
  d.onReport = [&](const ProgressUpdate& u) {
    // The last range reports when it reaches the end: spoil the stored byte
    // while the streamed digest stays right.
    if (u.stage == Stage::Downloading && u.message == "Downloading Test Mod…" && u.bytesDone == d.artifact.sizeBytes &&
        tampered < 3) {
      ++tampered;
      std::fstream f(d.partialPath(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(d.artifact.sizeBytes - 1);
      // The new value comes from the original byte and not from what is on disk, so each pass
      // writes the same wrong byte and can never undo an earlier one.
      f.put('\x7f' ^ d.bytes.back());
    }
  };
  auto path = d.run();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().message().ends_with("downloaded range changed while being saved to disk"))
      << path.error().message();
  EXPECT_EQ(tampered, 3);
  const int64_t lastStart = (d.chunks() - 1) * 1024;
  // The range that failed is cut off and the five chunks before it are kept, leaving 5120 bytes.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(d.partialPath())), lastStart);
}

TEST(PackageDownload, RepairsARangeSpoiledOnDiskWhileTheNextOneStreams) {
  // Chunks are larger than the 4 MiB between progress reports, so a report arrives while a chunk
  // is still streaming. With 13 MiB of noise there are two full chunks and a short third.
  constexpr int64_t chunk = 6 * kMiB;
  Download d(chunk, 13 * kMiB);
  ASSERT_EQ(d.chunks(), 3);
  Latch nextStreaming;
  bool spoiled = false;
  bool waited = false;
  d.onReport = [&](const ProgressUpdate& u) {
    // A count above one chunk can only come from a later range, which shows that the second range
    // has begun to arrive.
    if (u.stage == Stage::Downloading && u.bytesDone > chunk) nextStreaming.open();
  };
  // The first range's on-disk check starts only once the second range is
  // streaming, and finds a byte changed since it was received.
  d.checks.beforeRangeCheck = [&](int64_t start) {
    // Only the first check of the first range is disturbed. Its repaired copy is checked at the
    // same start and has to pass.
    if (start != 0 || spoiled) return;
    waited = nextStreaming.wait();
    spoilByte(d.partialPath(), 100);
    spoiled = true;
  };
  auto path = d.run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(waited);
  EXPECT_EQ(test::readText(*path), d.bytes);
  std::vector<std::string> repairs;
  for (const auto& r : d.reports) {
    if (r.message.starts_with("A saved range failed verification")) {
      repairs.push_back(r.message);
      // Progress goes back to the damaged range, although bytes of the second one had already been
      // reported.
      EXPECT_EQ(r.bytesDone, 0) << "the spoiled range's start";
    }
  }
  EXPECT_EQ(repairs,
            std::vector<std::string>{"A saved range failed verification. Repairing it automatically (1 of 3)…"});
  auto ranges = d.ranges();
  // The original request and one repair.
  EXPECT_EQ(std::count(ranges.begin(), ranges.end(), d.rangeHeader(0)), 2);
  EXPECT_EQ(ranges.back(), d.rangeHeader(2));
}

TEST(PackageDownload, RefusesTheRenameWhenTheWholeFileDigestDiffers) {
  // Every chunk matches its digest, but the service pins (and tags) another
  // package digest.
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "complete saved file" : "downloaded");
    Download d;
    const std::string claimed = sha256Hex("another package");
    // The host's tag has to change together with the pin; otherwise the ranges would be refused
    // before the whole-file digest is compared.
    d.host->claimDigest(claimed);
    d.artifact.packageSHA = claimed;
    if (resumed) d.writePartial(d.bytes);
    auto path = d.run();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(),
              "downloaded player package bytes do not match Cindervale's immutable package checksum");
    // The saved file passes every chunk check, so nothing is fetched and the mismatch shows up
    // only in the digest of the whole.
    EXPECT_EQ(static_cast<int64_t>(d.host->requestCount()), resumed ? 0 : d.chunks());
    // The partial file is deleted here, unlike after a failed range: all its chunks already match,
    // so resuming would end in the same mismatch.
    EXPECT_FALSE(fs::exists(d.partialPath()));
    EXPECT_FALSE(fs::exists(d.finalPath()));
  }
}

TEST(PackageDownload, ResumeFeedsTheVerifiedSavedChunksToTheDigest) {
  struct Case {
    std::string label;
    std::function<std::string(const std::string&)> partial;
    int64_t offset;
  };
  const std::vector<Case> cases = {
      {"three chunks, the second corrupt",
       [](const std::string& b) {
         auto s = b.substr(0, 3072);
         // Damage in chunk 1 means the digest may hold only chunk 0, even though chunk 2 is
         // intact.
         s[1034] ^= 0x01;
         return s;
       },
       1024},
      {"two and a half chunks", [](const std::string& b) { return b.substr(0, 2560); }, 2048},
      {"complete", [](const std::string& b) { return b; }, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Download d;
    d.writePartial(tc.partial(d.bytes));
    BackgroundSha256 digest;
    auto off = verifiedResumeOffset(Context::background(), d.partialPath(), nullptr, d.artifact, &digest);
    ASSERT_TRUE(off) << off.error().message();
    const int64_t want = tc.offset < 0 ? d.artifact.sizeBytes : tc.offset;
    EXPECT_EQ(*off, want);
    // The digest must cover exactly the bytes before the resume offset, since the download goes on
    // feeding it from there. A rejected or incomplete chunk fed to it would spoil the final
    // checksum.
    EXPECT_EQ(digest.finishHex(), sha256Hex(std::string_view(d.bytes).substr(0, static_cast<size_t>(want))));
  }
}

// A saved entry that cannot be a partial download is removed and the
// download starts from 0; a link is removed, never followed, so the file it
// points at is neither read nor changed.
TEST(PackageDownload, AnUnusableSavedEntryIsRemovedAndTheDownloadStartsOver) {
  struct Case {
    std::string label;
    std::function<void(Download&)> save;
  };
  const std::vector<Case> cases = {
      {"empty", [](Download& d) { d.writePartial(""); }},
      {"longer than the package", [](Download& d) { d.writePartial(d.bytes + "x"); }},
      {"a folder",
       [](Download& d) {
         // Writing an empty file first creates the packages folder; the file is then replaced by
         // the entry under test.
         d.writePartial("");
         fs::remove(d.partialPath());
         fs::create_directory(d.partialPath());
       }},
      {"a link to a complete copy",
       [](Download& d) {
         d.writePartial("");
         fs::remove(d.partialPath());
         test::writeText(d.dir / "copy.zip", d.bytes);
         fs::create_symlink(d.dir / "copy.zip", d.partialPath());
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Download d;
    tc.save(d);
    auto off = verifiedResumeOffset(Context::background(), d.partialPath(), nullptr, d.artifact);
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_EQ(*off, 0);
    // symlink_status looks at the entry itself. A plain exists() would follow a link and judge its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.partialPath())));
    if (fs::exists(d.dir / "copy.zip")) {
      EXPECT_EQ(test::readText(d.dir / "copy.zip"), d.bytes);
    }
  }
  // Nothing saved: nothing to remove.
  Download d;
  auto off = verifiedResumeOffset(Context::background(), d.partialPath(), nullptr, d.artifact);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(*off, 0);
}

// The check of a saved portion stops at a cancellation, before the first
// chunk or between two, and leaves the saved bytes as they were.
TEST(PackageDownload, CancellingTheResumeCheckKeepsTheSavedBytes) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "before the first chunk" : "after the first chunk");
    Download d;
    // Three whole chunks and half of a fourth, 3584 bytes.
    const std::string saved = d.bytes.substr(0, 3 * 1024 + 512);
    d.writePartial(saved);
    const Context ctx = Context::background().withCancel();
    if (before) ctx.cancel();
    int checked = 0;
    const ProgressFunc cancelAfterOne = [&](const ProgressUpdate& u) {
      // Cancels from inside the first chunk's report, so the check must notice it before it goes
      // on to the second.
      if (u.stage == Stage::Verifying && ++checked == 1) ctx.cancel();
    };
    auto off = verifiedResumeOffset(ctx, d.partialPath(), cancelAfterOne, d.artifact);
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().is(errCanceled())) << off.error().message();
    EXPECT_EQ(checked, before ? 0 : 1);
    // Cancelled at the start, the file keeps all 3584 bytes. Cancelled later, it has lost the
    // incomplete half chunk but still holds 3072 bytes, including the two chunks that were not yet
    // checked.
    EXPECT_EQ(test::readText(d.partialPath()), before ? saved : saved.substr(0, 3 * 1024));
  }
}

TEST(PackageDownload, DeletesAWholePackageThatDoesNotMatchThePin) {
  Download d;
  // The service pins a package whose lock names another mod.
  d.artifact.canonicalID = "AnotherMod0000001";
  auto path = d.run();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "downloaded package does not match the server's approved artifact pin");
  EXPECT_EQ(errorKind(path.error()), ErrorKind::integrity);
  // Downloading the same bytes again could not satisfy the pin, so nothing is kept to resume from.
  EXPECT_FALSE(fs::exists(d.partialPath()));
  EXPECT_FALSE(fs::exists(d.finalPath()));
  EXPECT_EQ(d.messages(Stage::Verifying).back(), "Verifying the exact package identity for Test Mod…");
}

TEST(PackageDownload, CancellationKeepsEveryVerifiedChunk) {
  {  // During the wait before a retry.
    Download d;
    auto ctx = Context::background().withCancel();
    // Chunks 0 and 1 arrive, then chunk 2 meets the 503 that leads to the wait.
    d.host->pushFault(PackageFault::none(), 2);
    d.host->pushFault(PackageFault::httpStatus(503));
    d.seams.wait = [&](const Context& c, Clock::duration) -> Status {
      ctx.cancel();
      return c.check();
    };
    auto path = d.run(ctx);
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().is(errCanceled())) << path.error().message();
    EXPECT_EQ(fs::file_size(d.partialPath()), 2048u);
  }
  {  // In the middle of a range.
    constexpr int64_t chunk = 6 * kMiB;
    Download d(chunk, 13 * kMiB);
    auto ctx = Context::background().withCancel();
    d.onReport = [&](const ProgressUpdate& u) {
      // The upper bound keeps the cancellation within the second range. Reports come every 4 MiB
      // from a range's start, so one is due near 10 MiB, between 6 and 12.
      if (u.stage == Stage::Downloading && u.bytesDone > chunk && u.bytesDone < 2 * chunk) ctx.cancel();
    };
    auto path = d.run(ctx);
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().is(errCanceled())) << path.error().message();
    // The bytes already received of the second range have not been verified, so they are cut off.
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(d.partialPath())), chunk);
    EXPECT_EQ(d.host->requestCount(), 2u);

    // The next call resumes after the verified chunk.
    d.reports.clear();
    // onReport still cancels ctx, but this call runs on the default context and is not affected.
    auto resumed = d.run();
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(test::readText(*resumed), d.bytes);
    // The host's log spans both calls: entries 0 and 1 belong to the cancelled one, so entry 2 is
    // the first request after resuming.
    EXPECT_EQ(d.host->requests()[2].range, d.rangeHeader(1));
  }
  // While the first range still waits for its on-disk check: it is kept
  // exactly when the check passes.
  for (bool spoil : {false, true}) {
    SCOPED_TRACE(spoil ? "the check fails" : "the check passes");
    constexpr int64_t chunk = 6 * kMiB;
    Download d(chunk, 13 * kMiB);
    auto ctx = Context::background().withCancel();
    Latch cancelled;
    d.onReport = [&](const ProgressUpdate& u) {
      if (u.stage == Stage::Downloading && u.bytesDone > chunk) {
        ctx.cancel();
        cancelled.open();
      }
    };
    bool waited = false;
    d.checks.beforeRangeCheck = [&](int64_t start) {
      if (start != 0) return;
      // Holds the check until the download is cancelled, so the result shows that a range already
      // received is still checked after a cancellation.
      waited = cancelled.wait();
      if (spoil) spoilByte(d.partialPath(), 100);
    };
    auto path = d.run(ctx);
    ASSERT_FALSE(path);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(path.error().is(errCanceled())) << path.error().message();
    // A passing check keeps the 6 MiB of the first range. A failing one leaves nothing verified,
    // so the file is cut to 0.
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(d.partialPath())), spoil ? 0 : chunk);
  }
}

TEST(PackageDownload, RefusesInvalidManifests) {
  struct Case {
    std::string label;
    std::function<void(ClientArtifact&)> spoil;
  };
  const std::vector<Case> cases = {
      {"no size", [](ClientArtifact& a) { a.sizeBytes = 0; }},
      {"above 50 GiB", [](ClientArtifact& a) { a.sizeBytes = 53687091201; }},
      {"no chunk size", [](ClientArtifact& a) { a.packageChunkSize = 0; }},
      {"chunk above 512 MiB", [](ClientArtifact& a) { a.packageChunkSize = 536870913; }},
      {"one chunk digest missing", [](ClientArtifact& a) { a.packageChunks.pop_back(); }},
      {"one chunk digest too many", [](ClientArtifact& a) { a.packageChunks.push_back(std::string(64, 'a')); }},
      {"a digest not hexadecimal", [](ClientArtifact& a) { a.packageChunks[1] = std::string(64, 'g'); }},
      {"a short digest", [](ClientArtifact& a) { a.packageChunks[1].pop_back(); }},
      {"a cache name that is no digest", [](ClientArtifact& a) { a.sha256 = "../../../escape"; }},
      {"a package digest that is no digest", [](ClientArtifact& a) { a.packageSHA += "\r\nX-Injected: 1"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Download d;
    tc.spoil(d.artifact);
    auto path = d.run();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "approved player package has an invalid immutable chunk manifest");
    EXPECT_EQ(d.host->requestCount(), 0u);
    // The manifest is checked before any folder is made or any request is sent.
    EXPECT_FALSE(fs::exists(d.dir / "packages"));
  }
  Download d;
  d.artifact.packageChunks[0] = toUpperHex(d.artifact.packageChunks[0]);
  EXPECT_TRUE(validPackageChunkManifest(d.artifact)) << "digests compare ignoring case";
  ASSERT_TRUE(d.run());
}

TEST(PackageRetryDelay, FollowsRetryAfterOrBacksOff) {
  using std::chrono::system_clock;
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto base = system_clock::time_point(std::chrono::seconds(784111777));
  auto with = [](std::string v) {
    HttpResponse r;
    r.status = 503;
    // The status is the same in each case; only the header's text varies.
    r.headers.add("Retry-After", std::move(v));
    return r;
  };
  struct Case {
    std::string header;
    Clock::duration want;
  };
  const std::vector<Case> cases = {
      {"5", 5s},
      {"600", 60s},
      {"0", 0s},
      {"  7\t", 7s},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10s},
      {"Sunday, 06-Nov-94 08:50:07 GMT", 30s},
      {"Sun Nov  6 08:49:40 1994", 3s},
      {"Sun Nov 16 08:49:40 1994", 60s},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 1s},  // already past
      {"-1", 8s},                             // no whole number, no date: back-off of attempt 2
      {"tomorrow", 8s},
      {"Sun, 06 Nov 1994 25:49:47 GMT", 8s},
      {"99999999999999999999999", 8s},
      // Beyond the clock's range (1678-2262): still the capped wait, or the
      // shortest one for a date long past.
      {"Fri, 01 Jan 2300 00:00:00 GMT", 60s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 60s},
      {"Thu, 01 Jan 1600 00:00:00 GMT", 1s},
      {"Mon Jan  1 00:00:00 0000", 1s},
  };
  for (const auto& c : cases) {
    auto r = with(c.header);
    // Attempts count from 0, so attempt 2 backs off for 8s. That value marks the cases where the
    // header was not understood.
    EXPECT_EQ(packageRetryDelay(&r, 2, base), c.want) << c.header;
  }
  const std::vector<Clock::duration> backoff = {2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (int attempt = 0; attempt < 7; ++attempt) {
    EXPECT_EQ(packageRetryDelay(nullptr, attempt), backoff[attempt]) << attempt;
    HttpResponse bare;
    // An answer without the header backs off just like no answer at all.
    EXPECT_EQ(packageRetryDelay(&bare, attempt), backoff[attempt]) << attempt;
  }
  EXPECT_EQ(formatWait(2s), "2s");
  EXPECT_EQ(formatWait(60s), "1m0s");
  // A fraction of a second is not simply cut off; truncation would give 1s.
  EXPECT_EQ(formatWait(1500ms), "2s");
  EXPECT_EQ(formatWait(90s), "1m30s");
}

TEST(DownloadProgressWriter, ReportsEveryFourMiBAndAtTheEnd) {
  std::vector<int64_t> seen;
  int64_t sunk = 0;
  DownloadProgressWriter w;
  w.writer = [&](std::string_view data) -> DownloadWriteResult {
    // Counts what reaches the destination, separately from the writer's own total.
    sunk += static_cast<int64_t>(data.size());
    return {data.size(), std::nullopt};
  };
  w.total = 10 * kMiB + 5;
  // Both fields start at the range's offset: written makes reports count from the start of the
  // package, and lastSent puts the first report 4 MiB after this point, not at once.
  w.written = w.lastSent = kMiB;  // a range that starts at 1 MiB
  w.events = [&](const TransferEvent& e) {
    const ProgressUpdate u = transferUpdate(e, "Big Mod");
    EXPECT_EQ(u.stage, Stage::Downloading);
    EXPECT_EQ(u.message, "Downloading Big Mod…");
    EXPECT_EQ(u.bytesTotal, 10 * kMiB + 5);
    seen.push_back(u.bytesDone);
  };
  // Half a mebibyte at a time, 18 pieces take the count from 1 MiB to exactly 10 MiB.
  const std::string piece(kMiB / 2, 'x');
  while (w.written + static_cast<int64_t>(piece.size()) <= 10 * kMiB) w.write(piece);
  w.write("12345");
  // From 1 MiB, reports are due at 5 and 9 MiB. The count of 10 MiB is neither 4 MiB further nor
  // the end, so it stays silent, and the last five bytes trigger the final report.
  EXPECT_EQ(seen, (std::vector<int64_t>{5 * kMiB, 9 * kMiB, 10 * kMiB + 5}));
  EXPECT_EQ(sunk, 9 * kMiB + 5);

  // The destination's count and error pass through; the count still counts.
  DownloadProgressWriter failing;
  // The destination takes 3 of the 6 bytes and fails at the same time.
  failing.writer = [](std::string_view) -> DownloadWriteResult { return {3, Error("disk full")}; };
  auto r = failing.write("abcdef");
  EXPECT_EQ(r.written, 3u);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "disk full");
  EXPECT_EQ(failing.written, 3);
}

TEST(PackageFiles, HashesRangesAndValidatesWholePackages) {
  test::TempDir dir;
  test::writeText(dir / "f", "0123456789");
  // The arguments are an offset and a length, not an end: five bytes from offset 2.
  EXPECT_EQ(*fileRangeSHA256(dir / "f", 2, 5), sha256Hex("23456"));
  EXPECT_EQ(*fileSHA256(dir / "f"), sha256Hex("0123456789"));
  // Only five bytes follow offset 5, and a range that runs past the end is an error, not a digest
  // of what is there.
  auto shortRead = fileRangeSHA256(dir / "f", 5, 10);
  ASSERT_FALSE(shortRead);
  EXPECT_EQ(shortRead.error().message(), "saved package range has 5 of 10 bytes");
  auto missing = fileSHA256(dir / "none");
  ASSERT_FALSE(missing);
  // A missing file can be told apart from other read failures, so a caller can treat it as nothing
  // saved.
  EXPECT_TRUE(isNotExist(missing.error()));

  test::PackageSpec recipe;
  recipe.folders = {};
  const std::string empty = test::packageZip(recipe).build();
  test::writeText(dir / "empty.zip", empty);
  auto a = test::packageArtifact(empty, recipe, 1024, "/x");
  auto st = validatePackage(dir / "empty.zip", a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "approved package contains no mod folders");

  // The file still has no mod folders, yet the checksum error is the one reported, so the digest
  // is compared before the content is looked at.
  a.packageSHA = std::string(64, '0');
  st = validatePackage(dir / "empty.zip", a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "downloaded player package bytes do not match Cindervale's immutable package checksum");
}

}  // namespace
}  // namespace cv
