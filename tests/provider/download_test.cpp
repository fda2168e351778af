/*
 * Runs the provider archive download end to end against a local TLS host that can be told to
 * misbehave, and checks the cached file, the partial file, the ranges requested, the links used
 * and the progress reports. A test calls serve() first, since it builds the host and the matching
 * artifact, then queues faults, which the host uses up one per request, and then calls run().
 * Waits are recorded instead of slept. The request log, waits and link counter carry on over
 * several runs in a test, while the reports start anew with each run(). The last test checks the
 * identity of a file on disk without any download.
 */
#include "provider/download.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/timefmt.h"
#include "provider/access_error.h"
#include "provider/client.h"
#include "provider/evidence.h"
#include "support/package_host.h"
#include "support/provider_archives.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/test_tls.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test::PackageFault;

// Chunks of 64 KiB keep the archives small while still giving several ranges per download.
constexpr int64_t kChunk = 65536;
constexpr const char* kFilePath = "/files/better-mod.zip";

std::string archiveBytes(int64_t size) { return test::noise(static_cast<size_t>(size)); }

// A provider on 127.0.0.1 over TLS under a made-up name, reached through a
// client that trusts only the test CA (the real provider client refuses
// loopback addresses by design).
class ProviderDownload : public ::testing::Test {
 protected:
  ProviderDownload() : cdn(ca, {"cdn.provider.test"}) {
    test::applyTestTlsEnv(env, ca, {&cdn});
    // Records the wait in whole seconds and returns at once. onWait runs before ctx.check(), so a
    // test that cancels in onWait sees the wait itself return the cancellation.
    seams.wait = [this](const Context& ctx, Clock::duration d) -> Status {
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      if (onWait) onWait();
      return ctx.check();
    };
    seams.providerClient = [] {
      HttpClientOptions o;
      o.useProxy = false;
      o.httpsOnly = true;
      o.maxRedirects = kProviderMaxRedirects + 1;
      o.checkRedirect = [](const RedirectHop& hop) { return checkProviderRedirect(hop.next.url, hop.via.size()); };
      return std::make_unique<HttpClient>(o);
    };
  }

  // The host and the artifact are both derived from content, so content has to be set first. A
  // later replaceContent() changes what the host sends but leaves the artifact's evidence as it
  // was.
  void serve(std::string bytes, const std::string& format = "zip") {
    content = std::move(bytes);
    host = std::make_unique<test::PackageHost>(cdn, kFilePath, content);
    artifact = test::providerArtifact(content, format, {"Mod/ModInfo.xml"}, kChunk);
  }

  // Hands out a fresh signed link per call.
  ProviderResolver resolver() {
    return [this](const Context&, std::string_view base, const ClientArtifact& a) -> Result<std::string> {
      EXPECT_EQ(base, "https://service.example");
      EXPECT_EQ(a.sourceSHA, artifact.sourceSHA);
      // The number in the token shows later which link a request used.
      return cdn.origin() + kFilePath + "?token=" + std::to_string(++resolved);
    };
  }

  // Clears the reports so that front() and back() refer to this run. onReport is called after the
  // update is stored, and may cancel ctx in the middle of the download.
  Result<fs::path> run(const ProviderResolver& r) {
    reports.clear();
    return ensureProviderArchiveWithProgress(
        ctx, seams, data.path(), "https://service.example",
        [this](const ProgressUpdate& u) {
          reports.push_back(u);
          if (onReport) onReport(u);
        },
        r, artifact);
  }
  Result<fs::path> run() { return run(resolver()); }

  fs::path cacheDir() const { return data.path() / "provider-packages"; }
  fs::path finalPath() const { return cacheDir() / (artifact.sourceSHA + "." + "zip"); }
  fs::path partialPath() const { return cacheDir() / (artifact.sourceSHA + ".zip.partial"); }

  // Lists the requests of all runs since serve(), so a test with several runs must skip the
  // earlier ones or expect them in the list.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : host->requests()) out.push_back(r.range);
    return out;
  }
  // The end of an HTTP byte range is inclusive, and the last chunk may be short. With 3.5 chunks
  // the content is 229376 bytes, so chunk 3 gives bytes=196608-229375.
  std::string rangeOf(int64_t chunk) const {
    const int64_t s = chunk * kChunk;
    return fmt::format("bytes={}-{}", s, std::min<int64_t>(s + kChunk, static_cast<int64_t>(content.size())) - 1);
  }
  std::vector<std::string> messages(Stage stage) const {
    std::vector<std::string> out;
    for (const auto& r : reports) {
      if (r.stage == stage) out.push_back(r.message);
    }
    return out;
  }

  // Must stay above cdn: members are initialised in declaration order, and cdn is built from this
  // authority.
  test::TestCertificateAuthority ca;
  test::TlsFakeHost cdn;
  test::ScopedEnv env;
  test::TempDir data;
  std::unique_ptr<test::PackageHost> host;
  std::string content;
  ClientArtifact artifact;
  Seams seams;
  // run() passes this member on, so a test can replace it with a cancellable context before the
  // call.
  Context ctx = Context::background();
  std::vector<int64_t> waits;
  std::function<void()> onWait;
  std::function<void(const ProgressUpdate&)> onReport;
  std::atomic<int> resolved{0};
  std::vector<ProgressUpdate> reports;
};

TEST_F(ProviderDownload, FetchesVerifiedChunksOnceAndThenServesTheCache) {
  serve(archiveBytes(kChunk * 3 + kChunk / 2));
  // Spaces, capitals and the leading dot must not reach the file name, which finalPath() expects
  // to end in plain .zip.
  artifact.archiveFormat = " .ZIP ";
  auto path = run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, finalPath());
  EXPECT_EQ(test::readBinary(*path), content);
  EXPECT_FALSE(fs::exists(partialPath()));
  // The cache folder must be open to its owner and to nobody else.
  EXPECT_EQ(fs::status(cacheDir()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(ranges(), (std::vector<std::string>{rangeOf(0), rangeOf(1), rangeOf(2), rangeOf(3)}));
  EXPECT_EQ(resolved, 1);  // one link serves every range
  for (const auto& r : cdn.requests()) {
    EXPECT_EQ(r.query, "token=1");
    EXPECT_EQ(r.headers.find("Accept-Encoding")->second, "identity");
    EXPECT_EQ(r.headers.find("User-Agent")->second, "Cindervale-Player/0.3.17");
    EXPECT_EQ(r.headers.count("Cookie") + r.headers.count("Authorization") + r.headers.count("If-Match"), 0u);
  }
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().stage, Stage::CheckingDownloadSpace);
  // 229376 bytes divided by 1048576 is 0.21875, shown as 0.2 MiB.
  EXPECT_EQ(reports.front().message, "Checking space to download the remaining 0.2 MiB of Provider Mod…");
  EXPECT_EQ(reports.back().stage, Stage::Verifying);
  EXPECT_EQ(reports.back().message, "Verifying the exact provider archive for Provider Mod…");
  EXPECT_EQ(reports.back().bytesDone, static_cast<int64_t>(content.size()));
  EXPECT_EQ(messages(Stage::Downloading).back(), "Downloading Provider Mod…");

  // Served from the cache: no link, no request.
  ASSERT_TRUE(run());
  EXPECT_EQ(resolved, 1);
  // Still the four ranges of the first run.
  EXPECT_EQ(host->requestCount(), 4u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].stage, Stage::Cached);
  EXPECT_EQ(reports[0].message, "Using the verified provider copy of Provider Mod.");
  EXPECT_EQ(reports[0].bytesTotal, 0);

  // A cached file that no longer matches is fetched again.
  test::writeBinary(finalPath(), content.substr(1));
  ASSERT_TRUE(run());
  // Four requests from the first run and all four ranges again.
  EXPECT_EQ(host->requestCount(), 8u);
}

TEST_F(ProviderDownload, ResumesFromTheLastVerifiedChunk) {
  serve(archiveBytes(kChunk * 4));
  // The partial file is written before the first run, so the folder has to exist already.
  fs::create_directories(cacheDir());
  struct Case {
    std::string label;
    std::string partial;
    std::vector<std::string> wantRanges;
    bool damaged = false;
  };
  // Three full chunks with a single bit flipped in the second one.
  std::string corrupt = content.substr(0, 3 * kChunk);
  corrupt[kChunk + 7] ^= 1;
  // A partial is kept up to the last chunk that verifies in sequence. Two and a half chunks resume
  // at chunk 2, dropping the half. Damage in chunk 1 also discards chunk 2 although its bytes are
  // good. A complete partial needs no request, and one byte too many throws everything away.
  const Case cases[] = {
      {"two and a half chunks", content.substr(0, 2 * kChunk + kChunk / 2), {rangeOf(2), rangeOf(3)}},
      {"second chunk damaged", corrupt, {rangeOf(1), rangeOf(2), rangeOf(3)}, true},
      {"complete", content, {}},
      {"longer than the archive", content + "x", {rangeOf(0), rangeOf(1), rangeOf(2), rangeOf(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // With the final file in place the call would be answered from the cache and the partial would
    // not be looked at.
    fs::remove(finalPath());
    test::writeBinary(partialPath(), c.partial);
    // Marks where this case begins in the host's running log, so that earlier cases can be cut off
    // below.
    const size_t before = host->requestCount();
    auto path = run();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(test::readBinary(*path), content);
    auto all = ranges();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.wantRanges);
    const auto removed = messages(Stage::Downloading);
    EXPECT_EQ(std::count(removed.begin(), removed.end(),
                         "A damaged provider range was removed; resuming from the last verified byte…"),
              c.damaged ? 1 : 0);
    // The over-long partial is left out, as it restarts from chunk 0 instead of being resumed.
    if (c.partial.size() <= content.size()) {
      EXPECT_EQ(messages(Stage::Verifying).front(), "Checking the saved portion of Provider Mod before resuming…");
    }
  }
}

TEST_F(ProviderDownload, TransientAnswersGetAFreshLinkAfterAGrowingWait) {
  serve(archiveBytes(kChunk * 2));
  // Lets the first range through, so the three faults that follow all hit the second range.
  host->pushFault(PackageFault::none());
  host->pushFault(PackageFault::httpStatus(403));  // an expired signed link
  host->pushFault(PackageFault::httpStatus(429, "1"));
  host->pushFault(PackageFault::httpStatus(503));
  auto path = run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8}));  // Retry-After is not consulted here
  // One link at the start and one after each of the three failures.
  EXPECT_EQ(resolved, 4);
  std::vector<std::string> queries;
  for (const auto& r : cdn.requests()) queries.push_back(r.query);
  // The first two requests share link 1: chunk 0 succeeds and chunk 1 gets the 403. Links 2 and 3
  // meet the 429 and the 503, and link 4 delivers the chunk.
  EXPECT_EQ(queries, (std::vector<std::string>{"token=1", "token=1", "token=2", "token=3", "token=4"}));
  auto pacing = messages(Stage::Downloading);
  EXPECT_NE(std::find(pacing.begin(), pacing.end(), "nexus is pacing this download. Retrying in 8s…"), pacing.end());

  // Eight failures in a row end the call; the partial file stays.
  fs::remove(*path);
  waits.clear();
  resolved = 0;
  host->pushFault(PackageFault::none());
  host->pushFault(PackageFault::httpStatus(502), 8);
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "the original provider stayed unavailable; the verified partial download is safe to resume: provider "
            "returned HTTP 502");
  // The wait doubles from 2 seconds and is capped at 30 instead of reaching 32. Eight failures
  // give seven waits, because the last failure ends the call at once.
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(resolved, 8);
  // Chunk 0 arrived before the failures and is what a later call resumes from.
  EXPECT_EQ(fs::file_size(partialPath()), static_cast<uintmax_t>(kChunk));
}

TEST_F(ProviderDownload, AnswersOutsideTheRangeContract) {
  serve(archiveBytes(kChunk * 3));
  fs::create_directories(cacheDir());

  // 200 to chunk 3: start over from 0; 200 again: take the whole body.
  test::writeBinary(partialPath(), content.substr(0, 2 * kChunk));
  // Two faults are needed: the first 200 answers the request for chunk 2, where a whole body does
  // not fit the offset, and the second answers the restart at 0, where it can be used directly.
  host->pushFault(PackageFault::wholeFile200(), 2);
  auto path = run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(test::readBinary(*path), content);
  EXPECT_EQ(ranges(), (std::vector<std::string>{rangeOf(2), rangeOf(0)}));

  // A whole body of another size.
  fs::remove(*path);
  const std::string original = content;
  // The artifact still describes the original, so the extra four bytes make the sizes differ.
  host->replaceContent(content + "tail");
  host->pushFault(PackageFault::wholeFile200());
  auto other = run();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "provider ignored Range and returned a different archive size");
  EXPECT_FALSE(fs::exists(partialPath()));

  // A whole body of the right size with a wrong second chunk.
  std::string swapped = original;
  // One flipped bit at index 1 keeps the size right, so the chunk digest has to catch it. The
  // message counts chunks from 1 and therefore says chunk 2.
  swapped[kChunk + 1] ^= 1;
  host->replaceContent(swapped);
  host->pushFault(PackageFault::wholeFile200());
  auto chunk = run();
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message(), "provider full response failed immutable chunk 2");
  EXPECT_FALSE(fs::exists(partialPath()));

  // A 206 that claims another total, and a 404: no retry.
  host->replaceContent(original);
  // The start and end are those that were asked for and the total alone is one byte too large.
  host->pushFault(PackageFault::contentRange(fmt::format("bytes 0-{}/{}", kChunk - 1, original.size() + 1)));
  auto range = run();
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().message(), "the original provider returned an invalid immutable download range");
  host->pushFault(PackageFault::httpStatus(404));
  EXPECT_EQ(run().error().message(), "the original provider returned an invalid immutable download range");
  // Holds for the whole test: none of these answers led to a retry wait.
  EXPECT_TRUE(waits.empty());
}

TEST_F(ProviderDownload, DamagedRangesAreRepairedTwiceThenRefused) {
  serve(archiveBytes(kChunk * 3));
  // Chunk 1 arrives damaged three times, which uses up all the deliveries one call allows for a
  // range.
  host->corruptChunk(kChunk, 1, 3);
  auto path = run();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            fmt::format("provider range at {} failed integrity checks three times; the verified partial is safe to "
                        "resume: provider range did not match the approved source checksum",
                        kChunk));
  // Damaged bytes must not stay in the partial file, so it ends after chunk 0, at the offset named
  // in the message.
  EXPECT_EQ(fs::file_size(partialPath()), static_cast<uintmax_t>(kChunk));
  // A failed delivery is fetched again before anything after it.
  EXPECT_EQ(ranges(), (std::vector<std::string>{rangeOf(0), rangeOf(1), rangeOf(1), rangeOf(1)}));
  auto repairs = messages(Stage::Downloading);
  // The number is that of the delivery about to be made, so the first repair is already 2 of 3.
  EXPECT_NE(std::find(repairs.begin(), repairs.end(),
                      "A provider range failed verification. Repairing it automatically (2 of 3)…"),
            repairs.end());

  // A new call gives each range three fresh deliveries.
  host->corruptChunk(kChunk, 1, 2);
  path = run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(test::readBinary(*path), content);
  // The log spans both calls. The first made 0, 1, 1, 1; the second resumes at chunk 1, gets it
  // damaged twice and good the third time, then fetches chunk 2.
  EXPECT_EQ(ranges(), (std::vector<std::string>{rangeOf(0), rangeOf(1), rangeOf(1), rangeOf(1), rangeOf(1), rangeOf(1),
                                                rangeOf(1), rangeOf(2)}));
}

TEST_F(ProviderDownload, PlayerAccessStopsBeforeAnyRequest) {
  serve(archiveBytes(kChunk * 2));
  fs::create_directories(cacheDir());
  test::writeBinary(partialPath(), content.substr(0, kChunk));
  const Error access =
      playerProviderAccessError({"nxm", "https://www.nexusmods.com/7daystodie/mods/5?tab=files", 5, 9});
  auto path = run([&](const Context&, std::string_view, const ClientArtifact&) -> Result<std::string> {
    // Wrapped on purpose: is() and as() below must see through the added context, so that a caller
    // can still read which kind of player access is needed.
    return fail(access.wrap("resolve"));
  });
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is(access));
  ASSERT_NE(path.error().as<PlayerProviderAccess>(), nullptr);
  EXPECT_EQ(path.error().as<PlayerProviderAccess>()->kind, "nxm");
  EXPECT_EQ(host->requestCount(), 0u);
  // The saved chunk survives byte for byte, ready for a later call that does get a link.
  EXPECT_EQ(test::readBinary(partialPath()), content.substr(0, kChunk));
}

TEST_F(ProviderDownload, RefusedLinksAreRetriedWithFreshLinksThenReported) {
  serve(archiveBytes(kChunk));
  seams.providerClient = nullptr;  // the real provider client: loopback is refused before any connection
  auto path = run([&](const Context&, std::string_view, const ClientArtifact&) -> Result<std::string> {
    return "https://127.0.0.1/files/a.zip?token=" + std::to_string(++resolved);
  });
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is(errProviderPrivateAddress())) << path.error().message();
  // Checks just the start and the end of the message, leaving the text between them open.
  EXPECT_TRUE(path.error().message().starts_with(
      "the original provider stayed unavailable; the verified partial download is safe to resume: "));
  EXPECT_TRUE(path.error().message().ends_with(errProviderPrivateAddress().message())) << path.error().message();
  // A refused address is handled like an outage: eight links are tried with seven waits between
  // them, and the private-address error stays reachable through the final message.
  EXPECT_EQ(resolved, 8);
  EXPECT_EQ(waits.size(), 7u);
  EXPECT_EQ(host->requestCount(), 0u);
}

TEST_F(ProviderDownload, TheServiceResolvesWhenNoResolverIsGiven) {
  serve(archiveBytes(kChunk + 10));
  test::FakeService service;
  // The reply repeats the artifact's digest, size and file name next to the link, with an expiry
  // ten minutes ahead.
  service.route("GET", artifact.providerResolve, [&](const httplib::Request&, httplib::Response& res) {
    Time expires = Time::now();
    expires.unixSeconds += 600;
    res.set_content(json::Value{{"downloadUrl", cdn.origin() + kFilePath + "?signed=1"},
                                {"expiresAt", formatRFC3339(expires).value()},
                                {"sourceSha256", artifact.sourceSHA},
                                {"sizeBytes", artifact.sourceSize},
                                {"fileName", artifact.fileName}}
                        .dump(),
                    "application/json");
  });
  reports.clear();
  // The first nullptr is the progress callback and the second the resolver, so this also shows
  // that a download works with nobody listening to its progress.
  auto path = ensureProviderArchiveWithProgress(ctx, seams, data.path(), service.url(), nullptr, nullptr, artifact);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(service.requestCount(artifact.providerResolve), 1u);
  EXPECT_EQ(cdn.requests().front().query, "signed=1");
}

TEST_F(ProviderDownload, EvidenceAndCancellation) {
  serve(archiveBytes(kChunk * 2));
  ClientArtifact bad = artifact;
  // The added digest is well formed, but two chunks of data now come with three digests, so the
  // evidence contradicts itself.
  bad.sourceChunks.push_back(std::string(64, 'a'));
  auto invalid = ensureProviderArchiveWithProgress(ctx, seams, data.path(), "", nullptr, resolver(), bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "approved provider archive has invalid immutable source evidence");

  // Cancelled while waiting for a retry: the verified first chunk stays.
  ctx = Context::background().withCancel();
  onWait = [this] { ctx.cancel(); };
  // Chunk 0 succeeds and chunk 1 fails, which leads into the wait where onWait cancels.
  host->pushFault(PackageFault::none());
  host->pushFault(PackageFault::httpStatus(503));
  auto cancelled = run();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(errCanceled()));
  EXPECT_EQ(test::readBinary(partialPath()), content.substr(0, kChunk));
}

TEST_F(ProviderDownload, CancellingAWholeFileAnswerKeepsItsVerifiedChunks) {
  serve(archiveBytes(kChunk * 80 + 7));  // more than 4 MiB, so that the writer reports on the way
  ctx = Context::background().withCancel();

  // Cancelled while the whole file streams in: the chunks that verified stay.
  host->pushFault(PackageFault::wholeFile200());
  onReport = [this](const ProgressUpdate& u) {
    // 4 MiB is exactly 64 chunks, which is where the lower bound on the kept size below comes
    // from.
    if (u.stage == Stage::Downloading && u.bytesDone >= 4 * 1048576) ctx.cancel();
  };
  auto cancelled = run();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(errCanceled())) << cancelled.error().message();
  const std::string kept = test::readBinary(partialPath());
  // The archive ends in a 7-byte chunk, so a multiple of the chunk size also proves that the end
  // was not written.
  EXPECT_EQ(kept.size() % kChunk, 0u);
  EXPECT_GE(kept.size(), static_cast<size_t>(64 * kChunk));
  EXPECT_LT(kept.size(), content.size());
  EXPECT_EQ(kept, content.substr(0, kept.size()));

  // Cancelled during the final read of a whole-file answer: the call stops
  // with the cancellation and the complete partial file stays for the next.
  fs::remove(partialPath());
  // The previous context is already cancelled and would stop this run as well.
  ctx = Context::background().withCancel();
  host->pushFault(PackageFault::wholeFile200());
  onReport = [this](const ProgressUpdate& u) {
    if (u.stage == Stage::Verifying) ctx.cancel();
  };
  cancelled = run();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(errCanceled())) << cancelled.error().message();
  EXPECT_EQ(test::readBinary(partialPath()), content);
  EXPECT_FALSE(fs::exists(finalPath()));
}

TEST(ProviderIdentity, SizeThenBytes) {
  test::TempDir dir;
  const std::string bytes = "provider archive";
  ClientArtifact a = test::providerArtifact(bytes, "7z", {"M/ModInfo.xml"});
  test::writeBinary(dir / "a", bytes);
  EXPECT_TRUE(validateProviderArchiveIdentity(dir / "a", a));
  // Same length with the last letter changed, so the size check passes and the digest has to fail.
  test::writeBinary(dir / "a", "provider archivf");
  const Error changed = validateProviderArchiveIdentity(dir / "a", a).error();
  EXPECT_EQ(changed.message(), "provider archive bytes do not match the approved source identity");
  EXPECT_EQ(errorKind(changed), ErrorKind::integrity);
  test::writeBinary(dir / "a", bytes + "!");
  EXPECT_EQ(validateProviderArchiveIdentity(dir / "a", a).error().message(),
            "provider archive size does not match the approved source identity");
  // A directory is reported as a size mismatch, while a missing path below keeps its not-found
  // error for callers to recognise.
  fs::create_directories(dir / "d");
  EXPECT_EQ(validateProviderArchiveIdentity(dir / "d", a).error().message(),
            "provider archive size does not match the approved source identity");
  EXPECT_TRUE(isNotExist(validateProviderArchiveIdentity(dir / "missing", a).error()));
  EXPECT_EQ(providerArchiveFileName(a), a.sourceSHA + ".7z");
}

}  // namespace
}  // namespace cv
