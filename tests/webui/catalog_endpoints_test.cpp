/*
 * Drives the local launcher's read and settings endpoints over HTTP, with a fake service behind
 * them and a sandboxed game folder. Each fixture test starts the server, prepares the service's
 * replies or the saved configuration, sends a request and checks status, body and side effects.
 * Those side effects are the requests that reached the service and the contents of config.json.
 * Version comparison is also tested directly, without a server.
 */
#include "webui/catalog_endpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "state/operation_lock.h"
#include "webui/player_fixture.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;

class CatalogEndpoints : public test::PlayerFixture {
 protected:
  // The base set-up has to be called by hand, because gtest runs only the most derived SetUp. The
  // server is started here, so a test body can send requests from its first line.
  void SetUp() override {
    PlayerFixture::SetUp();
    startServer();
  }
  HttpAnswer get(const std::string& target) { return server_().get(target); }
  // The default action is the one this route accepts. An empty action sends no header at all,
  // rather than a header with an empty value, and the "no action" case depends on that.
  HttpAnswer putConfig(const std::string& body, const std::string& action = "save-game-location") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!action.empty()) headers.emplace_back("X-Cindervale-Action", action);
    return test::localRequest(server_().port, "PUT", "/api/config", headers, body);
  }
  // A body that is not JSON, not an object or has no error field gives a placeholder that quotes
  // the body, so a failed comparison shows what came back. The placeholder begins with "<no
  // error", the prefix GameLocationErrors looks for when any error text will do.
  static std::string errorOf(const HttpAnswer& a) {
    auto v = json::parseWhole(a.body);
    if (!v || !v->is_object() || !v->contains("error")) return "<no error: " + a.body + ">";
    return (*v)["error"].get<std::string>();
  }
  // Calling this again replaces the earlier reply for the same path, which lets one test walk
  // through several published versions.
  void publishRelease(const std::string& version) {
    svc.reply(webui::kReleasePath, 200, json::encode(json::Value{{"version", version}, {"notes", "x"}}));
  }
};

// An update is reported only if both texts parse and the latest version is greater. A text that
// does not parse, on either side, gives false and not an error.
TEST(PlayerVersion, ParseAndCompare) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  // Parts are compared as numbers: 0.10.0 is newer than 0.9.0 because 10 > 9, though as text "10"
  // sorts before "9". A part after "-" is dropped, so 0.3.17-beta.1 equals 0.3.17 and is not
  // newer. Exactly three parts are needed, which rules out 0.4 and 0.3.18.1. One lowercase v,
  // outer white space and a plus sign before a number are accepted; a capital V, an inner space
  // and a number too large to hold are not.
  const Case cases[] = {
      {"v0.3.18", "0.3.17", true},
      {"0.3.17-beta.1", "0.3.17", false},
      {"0.4", "0.3.17", false},
      {"1.0.0", "0.3.17", true},
      {"0.3.16", "0.3.17", false},
      {"1.0.0", "0.9.9", true},
      {"V0.3.18", "0.3.17", false},
      {" 0.3.18 \n", "0.3.17", true},
      {"+0.+3.+18", "0.3.17", true},
      {"0.3.18.1", "0.3.17", false},
      {"0.3.", "0.3.17", false},
      {"0..18", "0.3.17", false},
      {"0.3.x", "0.3.17", false},
      {"vv0.3.18", "0.3.17", false},
      {"0.3.99999999999999999999", "0.3.17", false},
      {"0.10.0", "0.9.0", true},
      {"0.3.17", "0.3.17", false},
      {"0.3.18", "garbage", false},
      {"0.3.18+build", "0.3.17", false},
      {"0.3.-1", "0.3.17", false},
      {"0. 3.18", "0.3.17", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webui::newerPlayerVersion(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
  }
  // A suffix may be empty, as in "0.3.0-", and still leaves a usable version. An empty text gives
  // no version at all.
  EXPECT_EQ(webui::parsePlayerVersion("v1.2.3-rc"), (webui::PlayerVersion{1, 2, 3}));
  EXPECT_EQ(webui::parsePlayerVersion("0.3.0-"), (webui::PlayerVersion{0, 3, 0}));
  EXPECT_FALSE(webui::parsePlayerVersion(""));
}

// The expected flags hold only while this program reports 0.3.17. If that version changes, the
// table has to change with it.
TEST_F(CatalogEndpoints, ReleaseCheckComparesWithThisProgram) {
  struct Case {
    const char* published;
    bool update;
  };
  // "0.4" and "V1.0.0" do not parse as versions, yet the check still answers 200 and merely
  // reports no update. Only a version that is not a string counts as a failed check, as the next
  // test shows.
  for (const Case& c : {Case{"v0.3.18", true}, Case{"0.3.17-hotfix", false}, Case{"0.4", false}, Case{"1.0.0", true},
                        Case{"0.3.16", false}, Case{"V1.0.0", false}}) {
    publishRelease(c.published);
    HttpAnswer a = get("/api/release");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("content-type"), "application/json");
    auto v = json::parseWhole(a.body).value();
    EXPECT_EQ(v["currentVersion"], "0.3.17");
    EXPECT_EQ(v["latestVersion"], c.published) << "passed on unchanged";
    EXPECT_EQ(v["updateAvailable"], c.update) << c.published;
    EXPECT_EQ(v["downloadPage"], svc.url() + "/player");
  }
}

// Five different failures must give the same status and the same bytes. The fake replies contain
// words such as "secret internals", so the exact body comparison also proves that nothing from the
// service leaks through.
TEST_F(CatalogEndpoints, ReleaseCheckHidesEveryCause) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"server error", [&] { svc.reply(webui::kReleasePath, 500, R"({"error":"secret internals"})"); }},
      {"not published", [&] { svc.reply(webui::kReleasePath, 404, "nope", "text/plain"); }},
      {"not JSON", [&] { svc.reply(webui::kReleasePath, 200, "<html>secret</html>", "text/html"); }},
      {"version of the wrong type", [&] { svc.reply(webui::kReleasePath, 200, R"({"version":318})"); }},
      {"no answer within the deadline",
       [&] {
         // The late reply is a valid, newer release, so lateness is the only reason to refuse it.
         // It comes 1500 ms after the deadline while the test allows 1 s, so a server that waited
         // for it would miss the limit by half a second.
         svc.route("GET", webui::kReleasePath, [](const httplib::Request&, httplib::Response& res) {
           std::this_thread::sleep_for(webui::kReleaseDeadline + 1500ms);
           res.set_content(R"({"version":"9.9.9"})", "application/json");
         });
       }},
  };
  for (const auto& c : cases) {
    // Every case sets the same path, so each set-up replaces the reply of the case before it. It
    // must run before the clock starts.
    c.setUp();
    auto start = std::chrono::steady_clock::now();
    HttpAnswer a = get("/api/release");
    EXPECT_EQ(a.status, 502) << c.what;
    EXPECT_EQ(a.body, "{\"error\":\"the current Player release could not be checked\"}\n") << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, webui::kReleaseDeadline + 1s) << c.what;
  }
}

// Records from the service keep their fields and values on the way to the browser; only the way
// the text is encoded may differ.
TEST_F(CatalogEndpoints, CatalogueReadsPassTheServiceRecordsThrough) {
  json::Value serverList = json::Value::array(
      {{{"tenantSlug", "cinder"}, {"serverSlug", "alpha"}, {"name", "<b>Alpha</b>"}, {"playerEnabled", true}}});
  svc.setServers(serverList);
  json::Value bpList = json::Value::array({{{"slug", "bp-one"}, {"name", "One"}, {"modCount", 2}}});
  svc.setBlueprints(bpList);
  json::Value detail = {
      {"slug", "bp-one"},
      {"name", "One"},
      {"entries", json::Value::array(
                      {{{"canonicalId", "mod-a"}, {"displayName", "Mod A"}, {"version", "1.0"}, {"side", "client"}}})}};
  svc.setBlueprint("bp-one", detail);

  HttpAnswer s = get("/api/servers");
  ASSERT_EQ(s.status, 200) << s.body;
  auto sv = json::parseWhole(s.body).value();
  ASSERT_TRUE(sv.is_array());
  EXPECT_EQ(sv[0]["serverSlug"], "alpha");
  EXPECT_EQ(sv[0]["name"], "<b>Alpha</b>");
  // The parsed name above still equals the original, so the angle brackets must be written as JSON
  // escapes and not removed.
  EXPECT_EQ(s.body.find("<b>"), std::string::npos) << "markup is escaped in the JSON text";

  HttpAnswer b = get("/api/blueprints");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(json::parseWhole(b.body).value()[0]["slug"], "bp-one");

  HttpAnswer one = get("/api/blueprints/bp-one");
  ASSERT_EQ(one.status, 200) << one.body;
  auto ov = json::parseWhole(one.body).value();
  EXPECT_EQ(ov["entries"][0]["canonicalId"], "mod-a");

  // No library record is given to the fake service. The list is put together from the published
  // blueprints and their entries, so the one entry of bp-one appears once and names bp-one as its
  // source.
  HttpAnswer lib = get("/api/library-mods");
  ASSERT_EQ(lib.status, 200) << lib.body;
  auto lv = json::parseWhole(lib.body).value();
  ASSERT_EQ(lv.size(), 1u);
  EXPECT_EQ(lv[0]["canonicalId"], "mod-a");
  EXPECT_EQ(lv[0]["blueprints"][0]["slug"], "bp-one");
}

// Unlike the release check, these reads pass the service's own error text on to the browser.
TEST_F(CatalogEndpoints, CatalogueFailuresAnswer400WithTheCause) {
  svc.reply("/api/player-servers", 500, R"({"error":"database is down"})");
  svc.reply("/api/modsets", 200, "[{\"slug\":");
  svc.setBlueprint("bp-gone", json::Value::object());
  // This reply takes precedence over the empty record set just before, so the detail request sees
  // a 404.
  svc.reply("/api/modsets/bp-gone", 404, R"({"error":"no such mod mix"})");
  struct Case {
    const char* target;
    const char* inError;
  };
  // An empty inError matches any text, since finding "" always succeeds; those cases only require
  // an error that is not empty. The library list fails here because the blueprint list it is built
  // from is cut off in the middle.
  for (const Case& c : {Case{"/api/servers", "database is down"}, Case{"/api/blueprints", ""},
                        Case{"/api/library-mods", ""}, Case{"/api/blueprints/bp-gone", "no such mod mix"}}) {
    HttpAnswer a = get(c.target);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.header("content-type"), "application/json") << c.target;
    std::string err = errorOf(a);
    EXPECT_FALSE(err.empty()) << c.target;
    EXPECT_NE(err.find(c.inError), std::string::npos) << c.target << ": " << err;
  }
  // The service no longer answers at all.
  svc.stop();
  HttpAnswer gone = get("/api/servers");
  EXPECT_EQ(gone.status, 400);
  EXPECT_FALSE(errorOf(gone).empty());
}

// Slugs are checked locally: empty, too short, too long, or holding a slash, underscore, space or
// non-ASCII letter. Percent-encoded forms are refused as well, so encoding a character is no way
// round the rule.
TEST_F(CatalogEndpoints, BadBlueprintSlugsNeverReachTheService) {
  const std::string targets[] = {
      "/api/blueprints/",          "/api/blueprints/ab",
      "/api/blueprints/abc%2Fdef", "/api/blueprints/abc/def",
      "/api/blueprints/abc_def",   "/api/blueprints/abc%20def",
      "/api/blueprints/ab%C3%A9c", "/api/blueprints/" + std::string(101, 'a'),
  };
  for (const auto& t : targets) {
    HttpAnswer a = get(t);
    EXPECT_EQ(a.status, 400) << t;
    EXPECT_EQ(errorOf(a), "select a published mod mix from this launcher") << t;
  }
  // This has to stay ahead of the valid slug below, whose request does go to the service.
  EXPECT_TRUE(svc.requests().empty());
  // The longest slug the rule allows is asked for.
  svc.setBlueprint(std::string(100, 'a'), {{"slug", std::string(100, 'a')}});
  EXPECT_EQ(get("/api/blueprints/" + std::string(100, 'a')).status, 200);
}

// The requests carry a valid action header, so a missing action cannot be the reason for the
// refusal.
TEST_F(CatalogEndpoints, OtherMethodsAnswer405WithAnEmptyBody) {
  const char* paths[] = {"/api/status",         "/api/release",      "/api/servers", "/api/blueprints",
                         "/api/blueprints/abc", "/api/library-mods", "/api/config"};
  for (const char* p : paths) {
    for (const char* method : {"POST", "DELETE"}) {
      HttpAnswer a = test::localRequest(server_().port, method, p, {{"X-Cindervale-Action", "save-game-location"}});
      EXPECT_EQ(a.status, 405) << method << " " << p;
      EXPECT_EQ(a.body, "") << method << " " << p;
    }
  }
  // PUT is tried separately because it is a valid method for /api/config, which is in the list
  // above.
  HttpAnswer put = test::localRequest(server_().port, "PUT", "/api/servers", {});
  EXPECT_EQ(put.status, 405);
  EXPECT_TRUE(svc.requests().empty());
}

// MyOwnMod is already in the sandboxed game. As a folder the launcher did not install, it is
// listed as not managed and counted as personal.
TEST_F(CatalogEndpoints, StatusShowsTheInstallationAndItsMods) {
  HttpAnswer a = get("/api/status");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = json::parseWhole(a.body).value();
  EXPECT_EQ(v["launcherVersion"], "0.3.17");
  EXPECT_EQ(v["apiUrl"], svc.url());
  EXPECT_EQ(v["game"]["path"], game.gameDir.string());
  ASSERT_EQ(v["mods"].size(), 1u);
  EXPECT_EQ(v["mods"][0]["folder"], "MyOwnMod");
  EXPECT_EQ(v["mods"][0]["managed"], false);
  EXPECT_EQ(v["personalModCount"], 1);

  std::filesystem::create_directories(sb.dataDir());
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // the request. A damaged configuration must give an error, not silently count as an empty one.
  std::ofstream(sb.dataDir() / "config.json") << "{broken";
  HttpAnswer bad = get("/api/status");
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(errorOf(bad).empty());
}

TEST_F(CatalogEndpoints, ConfigurationReadAndGameLocationSaved) {
  HttpAnswer first = get("/api/config");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parseWhole(first.body).value()["gameDir"], game.gameDir.string()) << "filled from the environment";

  // Saving trims the folder and answers the record as saved, keeping the
  // rest of the configuration.
  ASSERT_TRUE(saveConfig(sb.dataDir(), "https://origin.example", "", std::nullopt));
  HttpAnswer put = putConfig(R"({"gameDir":"  )" + game.gameDir.string() + R"(  ","unknown":1})");
  ASSERT_EQ(put.status, 200) << put.body;
  auto pv = json::parseWhole(put.body).value();
  EXPECT_EQ(pv["gameDir"], game.gameDir.string());
  EXPECT_EQ(pv["apiUrl"], "https://origin.example");
  std::string file = test::readText(sb.dataDir() / "config.json");
  EXPECT_NE(file.find(game.gameDir.string()), std::string::npos);

  // An empty folder (automatic detection) is saved as given.
  HttpAnswer empty = putConfig(R"({"gameDir":""})");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // The answer to a save shows the stored value, so the folder stays empty here, while the first
  // read above filled it from the environment.
  EXPECT_EQ(json::parseWhole(empty.body).value()["gameDir"], "");
}

// Whatever the reason for a refusal, config.json must keep exactly the same bytes.
TEST_F(CatalogEndpoints, GameLocationErrors) {
  ActiveState active;
  active.tenantSlug = "cinder";
  active.serverSlug = "alpha";
  active.folders.push_back("cv-mod");
  // A second installation: the saved folder would change to another game.
  std::filesystem::path other = test::makeGameInstall(sb.root() / "second", sb.root() / "second-appdata").gameDir;

  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::string body;
    std::string action;
    int status;
    std::string error;  // empty: any text
  };
  // The body with the wrong action would be saved if the action were right, so the header alone
  // decides. The oversized body is well-formed JSON of 5014 bytes, so its syntax cannot be what is
  // refused.
  const Case cases[] = {
      {"no action", [] {}, R"({"gameDir":""})", "", 403, "the local launcher rejected an untrusted browser action"},
      {"wrong action", [] {}, R"({"gameDir":""})", "prepare-and-join", 403,
       "the local launcher rejected an untrusted browser action"},
      {"not JSON", [] {}, "{gameDir", "save-game-location", 400, ""},
      {"wrong type", [] {}, R"({"gameDir":5})", "save-game-location", 400, ""},
      {"body over the limit", [] {}, R"({"gameDir":")" + std::string(5000, 'a') + "\"}", "save-game-location", 400, ""},
      {"managed mods active", [&] { ASSERT_TRUE(saveConfig(sb.dataDir(), "", game.gameDir.string(), active)); },
       R"({"gameDir":")" + other.string() + "\"}", "save-game-location", 400,
       "deactivate Cindervale-managed mods before changing the 7 Days to Die installation folder"},
  };
  for (const auto& c : cases) {
    // Each case starts from the same saved configuration. The text to compare is read only after
    // the case's own set-up, because that may save a new one.
    ASSERT_TRUE(saveConfig(sb.dataDir(), "", game.gameDir.string(), std::nullopt));
    c.setUp();
    std::string before = test::readText(sb.dataDir() / "config.json");
    HttpAnswer a = putConfig(c.body, c.action);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.error.empty()) {
      EXPECT_FALSE(errorOf(a).starts_with("<no error")) << c.what;
    } else {
      EXPECT_EQ(errorOf(a), c.error) << c.what;
    }
    EXPECT_EQ(test::readText(sb.dataDir() / "config.json"), before) << c.what << ": nothing saved";
  }
}

// The setting must fail at once when the lock is taken. If it waited instead, this test would
// hang, since the lock is released only after the request returns.
TEST_F(CatalogEndpoints, GameLocationWaitsForNoOneHoldingTheLock) {
  ASSERT_TRUE(saveConfig(sb.dataDir(), "", game.gameDir.string(), std::nullopt));
  std::promise<void> held;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  std::thread holder([&] {
    (void)withOperationLockAt(sb.dataDir(), [&](const std::filesystem::path&) -> Status {
      held.set_value();
      releaseFuture.wait();
      return {};
    });
  });
  // Without this wait the request could arrive before the other thread has the lock, and would
  // then succeed.
  held.get_future().wait();
  HttpAnswer busy = putConfig(R"({"gameDir":""})");
  // Reading never takes the lock.
  HttpAnswer read = get("/api/config");
  // The thread is released and joined before the results are checked, because destroying a thread
  // that is still joinable ends the whole program.
  release.set_value();
  holder.join();
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(errorOf(busy), "another Cindervale Player operation is already running");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(config().gameDir, game.gameDir.string());

  // After closing began, the setting is refused without touching the file.
  server_().ui->beginClose();
  HttpAnswer closing = putConfig(R"({"gameDir":""})");
  EXPECT_EQ(closing.status, 503);
  EXPECT_EQ(config().gameDir, game.gameDir.string());
}

}  // namespace
}  // namespace cv
