// The owner's archive download against a fake Nexus delivery network over
// TLS: resumes, rotated links, refused ranges and the waits between attempts.
#include <gtest/gtest.h>

#include "owner/archive_download.h"
#include "provider/nexus_download.h"
#include "support/package_host.h"
#include "support/provider_archives.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/test_tls.h"

namespace cv::owner {
namespace {

namespace fs = std::filesystem;
using test::PackageFault;
const Context ctx = Context::background();
const std::string kPath = "/cdn/2380/678/Mod%20Pack.7z";

// The value changes from one offset to the next (offset 1 gives 7919 >> 3 = 989, stored as 221;
// offset 2 gives 1979, stored as 187), so a resume glued on one byte early or late fails the
// comparison of whole files.
std::string archiveBytes() {
  std::string out(300000, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7919) >> 3);
  return out;
}

class NexusArchiveDownload : public ::testing::Test {
 protected:
  // The TLS environment has to be in place before a test makes its first request. The wait seam
  // returns at once and only records the delay, so the backoff is tested without sleeping.
  NexusArchiveDownload() {
    test::applyTestTlsEnv(env, ca, {&cdn});
    seams.wait = [this](const Context& c, Clock::duration d) -> Status {
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      // Runs before the context is checked, so a hook sees the disk as the failed attempt left it.
      if (onWait) onWait();
      return c.check();
    };
  }

  std::string link(size_t i) const { return cdn.origin(i) + kPath; }
  // The names on disk hold a plain space where kPath has %20.
  fs::path partial() const { return dir / "Mod Pack.7z.part"; }
  fs::path finalPath() const { return dir / "Mod Pack.7z"; }

  // A download whose resolver hands out `links` on every attempt.
  Status download(std::vector<std::string> links, int64_t size = -1) {
    // A negative size stands for the real length. Zero is passed on unchanged, which the test of
    // refused sizes depends on.
    return downloadNexusArchive(
        ctx, seams, nexusArchiveClient(), partial(), finalPath(), size < 0 ? static_cast<int64_t>(bytes.size()) : size,
        [&, links](const Context&) -> Result<std::vector<std::string>> {
          // Counts calls of the resolver, which shows whether links are fetched afresh for each
          // attempt or reused.
          ++resolves;
          return links;
        },
        [&](int64_t done, int64_t total, int attempt, const std::string& message) {
          reports.push_back({done, total, attempt, message});
        });
  }
  // The host name of each delivery request, in order.
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    // The result of find is dereferenced directly, so each recorded request must carry a Host
    // header, as HTTP/1.1 requires.
    for (const auto& r : cdn.requests()) out.push_back(r.headers.find("Host")->second);
    return out;
  }

  struct Report {
    int64_t done, total;
    int attempt;
    std::string message;
  };
  // Members are built in the order they are declared: the authority comes before the TLS host that
  // takes it, and that host and the bytes come before the package host that serves them.
  test::TestCertificateAuthority ca;
  test::TlsFakeHost cdn{ca,
                        {"cf-files.nexusmods.com", "amsterdam-premium.nexus-cdn.com", "prague-premium.nexus-cdn.com"}};
  const std::string bytes = archiveBytes();
  test::PackageHost host{cdn, kPath, bytes};
  test::ScopedEnv env;
  test::TempDir dir;
  Seams seams;
  std::vector<int64_t> waits;
  // Empty by default, and the wait seam tests it before calling. A test sets it to look at state
  // between two attempts.
  std::function<void()> onWait;
  std::vector<Report> reports;
  int resolves = 0;
};

// Three 503 replies force four attempts. They show that links, waits, resolver calls and the
// resume offset each advance as they should, and a dropped connection then shows the offset moving
// on.
TEST_F(NexusArchiveDownload, AttemptsRotateThroughTheLinksAndResumeWhereTheLastEnded) {
  host.pushFault(PackageFault::httpStatus(503), 3);
  test::writeBinary(partial(), bytes.substr(0, 1000));
  ASSERT_TRUE(download({link(0), link(1), link(2)}));
  EXPECT_EQ(test::readBinary(finalPath()), bytes);
  EXPECT_FALSE(fs::exists(partial()));
  // The fourth attempt wraps round to the first link, as there are three links.
  EXPECT_EQ(hosts(), (std::vector<std::string>{"cf-files.nexusmods.com", "amsterdam-premium.nexus-cdn.com",
                                               "prague-premium.nexus-cdn.com", "cf-files.nexusmods.com"}));
  // The wait doubles after each failure, and none follows the attempt that succeeds.
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(resolves, 4);
  auto requests = host.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    // A 503 adds nothing to the partial file, so all four attempts ask from the same offset.
    EXPECT_EQ(r.range, "bytes=1000-");
    EXPECT_EQ(r.acceptEncoding, "identity");
  }
  const std::string ua = cdn.requests().front().headers.find("User-Agent")->second;
  EXPECT_EQ(ua, "Cindervale-Player/0.3.17");
  // The delivery hosts must not be sent the API key header.
  EXPECT_EQ(cdn.requests().front().headers.count("APIKEY"), 0u);
  EXPECT_EQ(reports.front().message, "Downloading provider bytes · connection 1 of 8");
  // This report comes straight after the one for connection 1, because the 503 brought no bytes to
  // report in between.
  EXPECT_EQ(reports[1].message, "The provider connection paused. Resuming automatically in 1s…");
  EXPECT_EQ(reports.back().done, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(reports.back().attempt, 4);

  // A connection that drops half-way keeps its bytes for the next attempt.
  fs::remove(finalPath());
  host.pushFault(PackageFault::dropMidBody());
  test::writeBinary(partial(), bytes.substr(0, 1));
  waits.clear();
  ASSERT_TRUE(download({link(0)}));
  EXPECT_EQ(test::readBinary(finalPath()), bytes);
  requests = host.requests();
  // The package host keeps its request log across downloads: four from the first part and two from
  // this one.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[4].range, "bytes=1-");
  EXPECT_NE(requests[5].range, "bytes=1-");
  // Half of the remaining 299,999 bytes, rounded down, is 149,999. With the one byte already on
  // disk, the second request starts at 150000.
  EXPECT_EQ(requests[5].range, "bytes=" + std::to_string(1 + (bytes.size() - 1) / 2) + "-");
}

TEST_F(NexusArchiveDownload, ServersThatIgnoreOrMisstateTheRange) {
  // 200 to a resume: the file starts again from byte 0.
  host.pushFault(PackageFault::wholeFile200());
  // The filler differs from the real content, so keeping any of it would break the comparison
  // below.
  test::writeBinary(partial(), std::string(500, 'x'));
  ASSERT_TRUE(download({link(0)}));
  EXPECT_EQ(test::readBinary(finalPath()), bytes);
  // No wait was recorded, so the restart from byte 0 happened within the same attempt.
  EXPECT_TRUE(waits.empty());

  // 416 fails the attempt; a wrong total fails it without writing; one byte
  // too many leaves the file as it was before that connection.
  fs::remove(finalPath());
  test::writeBinary(partial(), bytes.substr(0, 100));
  host.pushFault(PackageFault::httpStatus(416));
  // The range itself is right, bytes 100-299999, but the total says 300001 where 300000 is
  // expected.
  host.pushFault(PackageFault::contentRange(fmt::format("bytes 100-{}/{}", bytes.size() - 1, bytes.size() + 1)));
  host.pushFault(PackageFault::longBody());
  std::vector<std::string> sizes;
  // Samples the partial file after each failed attempt. Three faults give three samples, and the
  // fourth attempt finds the queue empty and completes.
  onWait = [&] { sizes.push_back(std::to_string(fs::file_size(partial()))); };
  Status st = download({link(0)});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(sizes, (std::vector<std::string>{"100", "100", "100"}));
  EXPECT_EQ(test::readBinary(finalPath()), bytes);

  // Eight failures in a row: the last error, after waits of 1, 2, 4 and 8 s.
  fs::remove(finalPath());
  test::writeBinary(partial(), bytes.substr(0, 100));
  onWait = nullptr;
  waits.clear();
  host.pushFault(PackageFault::httpStatus(416), 8);
  st = download({link(0)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Nexus archive download could not resume after 8 attempts: Nexus resume returned 416 Requested Range Not "
            "Satisfiable instead of partial content");
  // Eight attempts have seven waits between them. The delay stops growing at 8 s, and nothing is
  // waited for after the last failure.
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 8, 8, 8}));
  // Giving up leaves the partial file in place with the bytes it had.
  EXPECT_EQ(fs::file_size(partial()), 100u);

  // With no partial file the request is not a resume, and the error speaks of delivery instead.
  fs::remove(partial());
  host.pushFault(PackageFault::httpStatus(404), 8);
  st = download({link(0)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().ends_with(": Nexus archive delivery returned 404 Not Found"))
      << st.error().message();
}

TEST_F(NexusArchiveDownload, PartialFilesAuthorizationAndCancellation) {
  // An oversized partial file goes; a complete one is finished without a request.
  test::writeBinary(partial(), bytes + "x");
  ASSERT_TRUE(download({link(0)}));
  EXPECT_EQ(test::readBinary(finalPath()), bytes);
  fs::remove(finalPath());
  test::writeBinary(partial(), bytes);
  // The log already holds requests from the oversized case, so the check compares counts instead
  // of expecting zero.
  const size_t before = host.requests().size();
  ASSERT_TRUE(download({link(0)}));
  EXPECT_EQ(host.requests().size(), before);
  EXPECT_TRUE(fs::exists(finalPath()));
  // Zero and one byte more than 20 GiB (21,474,836,480) are both refused.
  for (int64_t size : {int64_t{0}, int64_t{21474836481}}) {
    auto st = download({link(0)}, size);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the Nexus provider file has no safe exact byte size");
  }

  // Nexus asking for a website authorization ends the download at once.
  fs::remove(finalPath());
  // Called directly because the fixture's helper has a resolver that always succeeds.
  auto st = downloadNexusArchive(
      ctx, seams, nexusArchiveClient(), partial(), finalPath(), static_cast<int64_t>(bytes.size()),
      [](const Context&) -> Result<std::vector<std::string>> { return fail(nexusAuthorizationRequiredError("p")); },
      nullptr);
  ASSERT_FALSE(st);
  // The error keeps its type on the way out, so a caller can tell this case from an ordinary
  // failure without reading the text.
  ASSERT_NE(st.error().as<NexusAuthorizationRequired>(), nullptr);
  EXPECT_TRUE(waits.empty());

  // Other resolving errors are retried; a cancellation during the wait ends
  // the download with the context's error.
  Context op = ctx.withCancel();
  int calls = 0;
  // Replaces the recording seam. Cancelling inside the wait makes the check on the next line
  // return the context's error, as a user stopping the download between attempts would.
  seams.wait = [&](const Context& c, Clock::duration) -> Status {
    op.cancel();
    return c.check();
  };
  st = downloadNexusArchive(
      op, seams, nexusArchiveClient(), partial(), finalPath(), static_cast<int64_t>(bytes.size()),
      [&](const Context&) -> Result<std::vector<std::string>> {
        ++calls;
        return fail(
            Error("Nexus rate limit reached while authorizing the archive; wait for the provider quota to reset"));
      },
      nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled()));
  // The resolver ran once, so the cancelled wait stopped the loop before a second attempt.
  EXPECT_EQ(calls, 1);
}

TEST_F(NexusArchiveDownload, RedirectsStayInTheDeliveryNetworkAndAreFewerThanSix) {
  auto redirect = [&](const std::string& from, const std::string& to) {
    // The target is captured by value because the handler runs long after this helper has
    // returned.
    cdn.route("GET", from, [to](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", to);
    });
  };
  // Each hop leads to the next and /hop/5 leads to the archive. Starting at /hop/1 therefore takes
  // five redirects, and starting at /hop/0 takes six.
  for (int i = 0; i < 5; ++i) redirect("/hop/" + std::to_string(i), "/hop/" + std::to_string(i + 1));
  redirect("/hop/5", kPath);
  redirect("/hop/6", "/hop/0");
  redirect("/away", "https://files.example.com/a.7z");
  // The host belongs to the delivery network, but the scheme is plain HTTP, which is refused just
  // like a foreign host.
  redirect("/plain", "http://cf-files.nexusmods.com" + kPath);

  // Five hops are followed; a sixth, or one outside the network, is refused.
  ASSERT_TRUE(downloadNexusRange(ctx, nexusArchiveClient(), cdn.origin(0) + "/hop/1", partial(), 0,
                                 static_cast<int64_t>(bytes.size()), nullptr));
  EXPECT_EQ(test::readBinary(partial()), bytes);
  // Writes to a file of its own, so the last check can show that no refused chain created anything
  // on disk.
  auto refused = [&](const std::string& path) {
    auto st = downloadNexusRange(ctx, nexusArchiveClient(), cdn.origin(0) + path, dir / "r.part", 0,
                                 static_cast<int64_t>(bytes.size()), nullptr);
    return st ? std::string("<ok>") : st.error().message();
  };
  auto six = refused("/hop/0");
  EXPECT_TRUE(six.starts_with("Nexus archive connection failed: ")) << six;
  EXPECT_TRUE(six.ends_with("too many Nexus archive redirects")) << six;
  for (const char* path : {"/away", "/plain"}) {
    EXPECT_TRUE(refused(path).ends_with("Nexus archive redirected outside its trusted delivery network")) << path;
  }
  EXPECT_FALSE(fs::exists(dir / "r.part"));
}

}  // namespace
}  // namespace cv::owner
