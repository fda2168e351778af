// The nxm command: handing a Nexus link to a running instance, tried
// against small fake instances on loopback ports.
#include <gtest/gtest.h>

#include <mutex>

#include "app/nxm_command.h"
#include "core/json.h"
#include "platform/net.h"
#include "support/fake_service.h"
#include "support/sandbox.h"

namespace cv {
namespace {

// This link carries everything the checks look at: the game, a mod and file, and the key and
// expiry in the query. The refused links further down each lack or change one of these.
const std::string kLink = "nxm://7daystodie/mods/1234/files/5678?key=one-time-key&expires=1700000000&user_id=9";
const std::string kNoInstance =
    "open Cindervale Player and index the exact Nexus file before clicking Download with Manager";

// An instance on loopback: answers the status probe, and the hand-off with
// `status` and `body`, or drops the connection after the headers when
// `status` is 0.
struct FakeInstance {
  // The defaults make an instance that passes the probe and takes the link, so a test names only
  // what should go wrong. With `launcher` false the port still speaks HTTP and answers with valid
  // JSON, yet it must not be sent a link.
  explicit FakeInstance(int status = 200, std::string body = R"({"state":"running"})", bool launcher = true) {
    svc.route("GET", "/api/status", [launcher](const httplib::Request&, httplib::Response& res) {
      res.set_content(launcher ? R"({"launcherVersion":"0.3.17","game":null})" : R"({"launcherVersion":""})",
                      "application/json");
    });
    // Captured by value, because the handler runs long after the constructor's parameters are
    // gone.
    svc.route("POST", "/api/nexus/nxm", [status, body](const httplib::Request&, httplib::Response& res) {
      if (status == 0) {
        // The headers promise 100 bytes and the provider gives up before writing one, so the
        // client sees a reply that breaks off, which differs from both a closed port and an error
        // status.
        res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // The service records the probe as well, so requests are filtered by path. The copies stay valid
  // whatever arrives later.
  std::vector<test::RecordedRequest> handOffs() const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : svc.requests()) {
      if (r.path == "/api/nexus/nxm") out.push_back(r);
    }
    return out;
  }
  std::string base() const { return svc.url(); }
  test::FakeService svc;
};

// Port 0 lets the system pick a free port. The listener is a temporary that ends with this
// statement, so only the number outlives it.
int closedPort() { return platform::TcpListener::listen("127.0.0.1", 0).value().port(); }

// Collects the addresses the hand-off asks to open. It is captured by reference, so it must
// outlive the NXMHandOff made from it.
struct Opened {
  std::mutex mu;
  std::vector<std::string> urls;
};

app::NXMHandOff handOff(std::vector<int> ports, Opened& opened) {
  app::NXMHandOff o;
  o.ports = std::move(ports);
  // The opener fails on purpose: the first test still expects success, so a browser that does not
  // start must not turn a delivered link into an error.
  o.open = [&opened](std::string_view url) -> Status {
    std::lock_guard lk(opened.mu);
    opened.urls.emplace_back(url);
    return fail("no browser here");  // ignored
  };
  return o;
}

TEST(NXMCommand, AnInstanceThatTakesNoHandOffIsSkippedForTheNext) {
  FakeInstance notLauncher(200, "{}", false);  // answers, but is no launcher
  FakeInstance dropping(0);                    // answers the probe, drops the hand-off
  FakeInstance taking;
  Opened opened;
  // The ports are tried in the order given, and each fails one step later than the one before: no
  // connection, a probe that names no launcher, a broken reply to the hand-off, then success.
  auto st = app::handOffNXMLink(
      {"  " + kLink + "\n"},
      handOff({closedPort(), notLauncher.svc.port(), dropping.svc.port(), taking.svc.port()}, opened));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(notLauncher.handOffs().empty());
  // The link did reach this instance, once. A reply that breaks off is no refusal, so the next
  // port gets the same link.
  EXPECT_EQ(dropping.handOffs().size(), 1u);
  auto got = taking.handOffs();
  ASSERT_EQ(got.size(), 1u);
  // The trimmed link as the only key, with the action header.
  EXPECT_EQ(json::parseWhole(got[0].body).value(), json::Value({{"url", kLink}}));
  EXPECT_EQ(got[0].headers.find("X-Cindervale-Action")->second, "receive-nxm-link");
  EXPECT_EQ(got[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(opened.urls, std::vector<std::string>{taking.base() + "/?view=nexus"});
}

// An HTTP error status is final, unlike a broken reply. A JSON `error` is shown with its outer
// blanks trimmed; a body that is plain text, such as the 404 page or the 8000 letters, gives way
// to a general sentence with the status.
TEST(NXMCommand, ARefusalEndsTheHandOff) {
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {409, R"({"error":"  another Nexus archive transfer is already running "})",
       "another Nexus archive transfer is already running"},
      {409, R"({"error":"inspect and index the exact Nexus file before using Download with Manager"})",
       "inspect and index the exact Nexus file before using Download with Manager"},
      {404, "404 page not found\n", "the running Cindervale Player could not accept this Nexus link (404)"},
      {500, std::string(8000, 'x'), "the running Cindervale Player could not accept this Nexus link (500)"},
  };
  for (const auto& c : cases) {
    FakeInstance refusing(c.status, c.body);
    // This one would take the link, so trying it would make the hand-off succeed.
    FakeInstance later;
    Opened opened;
    auto st = app::handOffNXMLink({kLink}, handOff({refusing.svc.port(), later.svc.port()}, opened));
    ASSERT_FALSE(st) << c.status;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(later.handOffs().empty()) << "later ports are not tried";
    EXPECT_TRUE(opened.urls.empty());
  }
}

TEST(NXMCommand, BadArgumentsAndLinksSendNothing) {
  FakeInstance instance;
  Opened opened;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "the Nexus handoff did not include exactly one nxm:// link"},
      // A link split at a blank.
      {{"nxm://7daystodie/mods/1/files/2?key=a", "b&expires=1"},
       "the Nexus handoff did not include exactly one nxm:// link"},
      {{"nxm://skyrimse/mods/1/files/2?key=k&expires=1"}, "Cindervale accepts only Nexus 7 Days to Die nxm:// links"},
      {{"nxm://7daystodie/mods/1/files/2"}, "the Nexus handoff link has no one-time download authorization"},
  };
  for (const auto& c : cases) {
    auto st = app::handOffNXMLink(c.args, handOff({instance.svc.port()}, opened));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // All requests are checked here, not just hand-offs: arguments are judged before even the status
  // probe goes out.
  EXPECT_TRUE(instance.svc.requests().empty());
}

TEST(NXMCommand, NoRunningInstance) {
  FakeInstance notLauncher(200, "{}", false);
  Opened opened;
  // Neither port's own failure is reported; the user gets the one hint on what to do.
  auto st = app::handOffNXMLink({kLink}, handOff({closedPort(), notLauncher.svc.port()}, opened));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kNoInstance);
}

TEST(NXMCommand, TheProgramLooksOnlyAtPorts8789To8799) {
  EXPECT_EQ(app::defaultNXMHandOff().ports,
            (std::vector<int>{8789, 8790, 8791, 8792, 8793, 8794, 8795, 8796, 8797, 8798, 8799}));
}

// The program itself: the command's errors go to standard error.
TEST(NXMCommand, ProgramReportsRefusedArguments) {
  test::Sandbox sb;
  // Both links are refused before any port is contacted, so an instance really running on this
  // machine cannot affect the result.
  auto split = sb.run({"nxm", "nxm://7daystodie/mods/1/files/2?key=a", "b"});
  EXPECT_EQ(split.exitCode, 1);
  EXPECT_EQ(split.out, "");
  EXPECT_EQ(split.err, "Cindervale Player: the Nexus handoff did not include exactly one nxm:// link\n");
  auto other = sb.run({"nxm", "nxm://SkyrimSE/mods/8850/files/27772?key=XnbXtdAspojLzUAn7x-Grw&expires=1583065790"});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.err, "Cindervale Player: Cindervale accepts only Nexus 7 Days to Die nxm:// links\n");
}

}  // namespace
}  // namespace cv
