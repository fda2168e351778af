// The launcher page in Debian's Chromium (page.mjs drives it through
// playwright-core) against the real program started with `serve`, the fake
// service with the demo catalogue and a sandboxed game installation. Each
// test runs one walk-through of page.mjs and then checks what it changed on
// disk. The player's main journey (first load, Prepare & Join, cancel) runs
// in Debian's Firefox too, through the same walk-throughs (puppeteer-core
// over WebDriver BiDi). Screenshots go to <build>/e2e-artifacts, Firefox's to
// <build>/e2e-artifacts/firefox.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "platform/net.h"
#include "helpers/game_child.h"
#include "support/demo_catalog.h"
#include "support/fake_nexus.h"
#include "support/fake_service.h"
#include "support/game_fixture.h"
#include "support/owner_service.h"
#include "support/package_host.h"
#include "support/provider_archives.h"
#include "support/sandbox.h"
#include "support/serve_process.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Request paths that answer errors on every page load while their
// endpoints are not served (the page shows those failures in its panels).
bool served(int port, const std::string& method, const std::string& path) {
  // Runs page.mjs scenarios in a browser and compares their outcome with the game folder, the
  // program's state and the requests the fakes recorded. A test calls publish, then enableOwner if
  // the owner side is needed, then start, walk and finally quit; whatever belongs in the sandbox
  // environment is set before start builds the process from it. Routes under /__test/ let a
  // scenario change the fakes while it runs. The port chosen in start links the program, the
  // page's URL and the direct requests of the tests.
  return test::localRequest(port, method, path).status != 404;
}

class PageTest : public ::testing::Test {
 protected:
  // Needs browser to be set already, since it decides which programs are looked for. A failed
  // ASSERT here keeps the test body from running, so a missing tool is reported by name instead of
  // as a broken walk-through.
  void SetUp() override {
    if (browser == "firefox") {
      ASSERT_TRUE(fs::exists("/usr/bin/firefox-esr")) << "scripts/install-deps installs firefox-esr";
      ASSERT_TRUE(fs::exists(std::string(CV_SOURCE_DIR) + "/tests/node_modules/puppeteer-core"))
          << "scripts/install-deps installs puppeteer-core";
    } else {
      ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/install-deps installs chromium";
      ASSERT_TRUE(fs::exists(std::string(CV_SOURCE_DIR) + "/tests/node_modules/playwright-core"))
          << "scripts/install-deps installs playwright-core";
    }
    // Version 2.6 and build 20563145 are also what the markup server's blueprint names as tested,
    // so the installation matches it.
    game = test::makeGameInstall(sb.root(), sb.env()["APPDATA"], "2.6", "20563145");
    test::addPersonalMod(game, "MyOwnMod");
    // A personal mod whose name carries markup.
    test::writeText(
        game.modsDir / "ZzMarkupMod" / "ModInfo.xml",
        "<xml><Name value=\"&lt;img src=x onerror=&quot;window.__pwned=4&quot;&gt; Markup mod\" /></xml>\n");
    // Taken once both personal mods are in place. Tests that activate mods compare the folder with
    // this snapshot afterwards, so a mod added later would count as a change.
    personal = test::snapshotTree(game.modsDir);
    sb.env()["CV_PLAYER_GAME_DIR"] = game.gameDir.string();
  }

  // Publishes the catalogue; `downloads` gives the joinable servers packages
  // large and slow enough to watch.
  void publish(bool downloads, bool markup = false) {
    test::DemoCatalogOptions o;
    if (downloads) {
      // The padding of 9437184 bytes makes 36 pieces of 262144 bytes. At a pause of 50 ms for
      // each, that is about 1.8 s, long enough for the page to show progress. The slow package
      // keeps its default values in this branch.
      o.quickPadding = 9 << 20;
      o.quickPiece = 256 << 10;
      o.quickPause = 50ms;
    } else {
      // Tests without downloads need no bulk, so the slow package loses its padding and its
      // piecewise delivery.
      o.slowPadding = 0;
      o.slowPiece = 0;
    }
    catalog = std::make_unique<test::DemoCatalog>(svc, o);
    // Version and build are passed through as given, so an empty string yields a blueprint that
    // lacks this fact.
    auto server = [](const std::string& slug, const std::string& name, const std::string& version,
                     const std::string& build) {
      return json::Value{{"tenantSlug", "cinder-demo"},
                         {"serverSlug", slug},
                         {"name", name},
                         {"description", ""},
                         {"connectAddress", "127.0.0.1:26910"},
                         {"blueprint",
                          {{"slug", slug},
                           {"name", name},
                           {"testedGameVersion", version},
                           {"testedGameBuildId", build},
                           {"clientModCount", 1}}}};
    };
    // Two incomplete servers: this one names neither a tested version nor a build, the next one a
    // version without a build.
    catalog->servers.push_back(server("pending-plains", "Pending Plains", "", ""));
    catalog->servers.push_back(server("buildless-bay", "Buildless Bay", "2.6", ""));
    if (markup) {
      // Starts from a well-formed entry and replaces just the displayed texts, so the entry stays
      // usable and the markup is the one thing unusual about it.
      json::Value evil = server("evil-server", kEvilName, "2.6", "20563145");
      evil["description"] = kEvilDescription;
      evil["connectAddress"] = kEvilAddress;
      evil["blueprint"]["name"] = kEvilMix;
      catalog->servers.push_back(evil);
      catalog->blueprints.push_back({{"id", "bp-evil"},
                                     {"slug", "evil-mix"},
                                     {"name", kEvilMix},
                                     {"summary", "<img src=x onerror=window.__pwned=5>"},
                                     {"testedGameVersion", "2.6"},
                                     {"testedGameBuildId", "20563145"},
                                     {"modCount", 1},
                                     {"clientModCount", 1}});
      // The detail reply has fields that the list entry above lacks, such as provider and side,
      // and these carry markup too.
      svc.setBlueprint("evil-mix", {{"slug", "evil-mix"},
                                    {"name", kEvilMix},
                                    {"entries",
                                     {{{"canonicalId", "EvilMod0000000001"},
                                       {"displayName", kEvilMod},
                                       {"provider", "<b>provider</b>"},
                                       {"version", "<i>1</i>"},
                                       {"side", "<svg onload=window.__pwned=7>"},
                                       {"sha256", std::string(64, 'e')}}}}});
    }
    // Has to follow the additions to servers and blueprints, and comes before details is read for
    // the route below.
    catalog->publish();
    // The walk-through breaks one mix detail on request, after the library
    // (which reads every detail) has loaded.
    svc.route(
        "GET", "/api/modsets/preview-horde",
        [this, detail = catalog->details["preview-horde"].dump()](const httplib::Request&, httplib::Response& res) {
          // The good reply was serialized when the route was registered, so the flag alone decides
          // between it and the 500.
          if (brokenDetail) {
            res.status = 500;
            res.set_content(R"({"error":"mod mix detail is being rebuilt"})", "application/json");
            return;
          }
          res.set_content(detail, "application/json");
        });
    // Nothing sets the flag back: from this request on the detail fails until the test ends. The
    // next test starts with a new fixture.
    svc.route("POST", "/__test/break-detail", [this](const httplib::Request&, httplib::Response& res) {
      brokenDetail = true;
      res.set_content("{}", "application/json");
    });
  }

  // The owner side: pairing and import on the fake service, and a fake
  // Nexus API over TLS that the program reaches under its real name. Nexus
  // lists the real file list of a project, with its quota headers.
  void enableOwner() {
    owner = std::make_unique<test::OwnerServiceFake>(svc);
    nexus = std::make_unique<test::FakeNexusAPI>(ca);
    // Written into the sandbox environment, so enableOwner belongs before start. A test with a
    // further TLS host repeats this step with the longer host list.
    for (const auto& [k, v] : test::testTlsEnv(ca, {nexus.get()})) sb.env()[k] = v;
    const test::FakeNexusAPI::Headers quota{{"X-RL-Hourly-Remaining", "97"}, {"X-RL-Daily-Remaining", "2400"}};
    nexus->setMod(kProject, test::sevenDaysMod(kProject), quota);
    nexus->setFiles(kProject, test::nexusReply("dandels__dmodman__files_morrowind_46599.json"), quota);
    // A key Nexus refuses.
    nexus->answer(test::FakeNexusAPI::modPath(kRefusedProject), 401, R"({"message":"Please provide a valid API Key"})");
    // What the walk-through changes on the service side, as the owner's
    // account or the service would.
    svc.route("POST", "/__test/approve-on-visit", [this](const httplib::Request&, httplib::Response& res) {
      owner->approveOnVisit();
      res.set_content("{}", "application/json");
    });
    // Together with the next two routes this gives the page three separate failures: a revoked
    // token, an account that may not import (403) and a pairing that cannot start (503).
    svc.route("POST", "/__test/revoke-token", [this](const httplib::Request&, httplib::Response& res) {
      owner->revokeToken();
      res.set_content("{}", "application/json");
    });
    svc.route("POST", "/__test/forbid-import", [this](const httplib::Request&, httplib::Response& res) {
      owner->setImportReply(403, R"({"error":"this account may not import mods"})");
      res.set_content("{}", "application/json");
    });
    svc.route("POST", "/__test/refuse-pairing", [this](const httplib::Request&, httplib::Response& res) {
      owner->setStartReply(503, "{}");
      res.set_content("{}", "application/json");
    });
    // Lets the walk-through see what reached the import while it is still running; the tests read
    // the same list through owner afterwards.
    svc.route("GET", "/__test/imports", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(json::Value(owner->imports()).dump(), "application/json");
    });
  }

  // Port 0 makes the system pick a free port. The listener is closed at the end of the block,
  // which has to happen before the program binds the same number.
  void start() {
    {
      auto l = platform::TcpListener::listen("127.0.0.1", 0);
      port = l.value().port();
    }
    serve = std::make_unique<test::ServeProcess>(
        sb, std::vector<std::string>{"serve", "-open=false", "-port", std::to_string(port), "-api", svc.url()});
    // The program must report the port it was given. A failed ASSERT leaves start but not the
    // calling test.
    ASSERT_EQ(serve->waitReady(), port) << serve->err();
  }

  // Runs one walk-through; its failures become this test's.
  void walk(const std::string& scenario, json::Value cfg = json::Value::object(),
            std::vector<std::string> expectFailing = {}) {
    // A 404 means the endpoint is not there, and the page's request to it on load would then count
    // as a failure. Adding the path to expectFailing excuses it; an endpoint that answers
    // otherwise gets no such excuse.
    for (const char* p : {"/api/owner-pair/status"}) {
      if (!served(port, "GET", p)) expectFailing.push_back(p);
    }
    // These assignments come after the caller's values and replace entries of the same name, so a
    // test cannot pass its own "url" or "api" through cfg.
    cfg["scenario"] = scenario;
    cfg["browser"] = browser;
    cfg["url"] = "http://127.0.0.1:" + std::to_string(port) + "/";
    cfg["api"] = svc.url();
    cfg["artifacts"] = artifacts().string();
    cfg["gameDir"] = game.gameDir.string();
    cfg["expectFailing"] = expectFailing;
    std::map<std::string, std::string> env{{"HOME", sb.home().string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    // The whole configuration travels as one JSON argument, and the script's standard output is
    // expected to be one JSON document in return.
    auto r = test::runProcess("/usr/bin/node", {std::string(CV_SOURCE_DIR) + "/tests/e2e/page.mjs", cfg.dump()}, env);
    auto result = json::parseWhole(r.out);
    // If the script dies before it writes its result, there is nothing to parse; the exit code and
    // both output streams are then the evidence. The ASSERT ends walk only, and the test's later
    // checks still run.
    ASSERT_TRUE(result) << "exit " << r.exitCode << "\n" << r.out << "\n" << r.err;
    // Each entry becomes a failure of its own, with the scenario in front. The notes follow once,
    // and only when something failed.
    for (const auto& f : (*result)["failures"]) ADD_FAILURE() << scenario << ": " << f.get<std::string>();
    if (!(*result)["failures"].empty()) ADD_FAILURE() << "notes: " << (*result)["notes"].dump();
    // Checked in addition to the list, since a script can report no failures and still end badly.
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }

  // Chromium writes to the top folder and another browser to a subfolder of its name, so the two
  // runs of one journey do not overwrite each other's screenshots.
  fs::path artifacts() const {
    return browser == "chromium" ? fs::path(CV_E2E_ARTIFACTS) : fs::path(CV_E2E_ARTIFACTS) / browser;
  }

  std::vector<std::string> modsFolders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(game.modsDir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting allows comparison with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<fs::path> partialDownloads() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a missing packages folder gives an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(sb.dataDir() / "packages", ec)) {
      if (e.path().string().ends_with(".partial")) out.push_back(e.path());
    }
    return out;
  }
  // Does nothing if start was not reached. Otherwise the program must end by itself with code 0
  // within 15 s. Checks that ask the program over HTTP have to come before this call.
  void quit() {
    if (!serve) return;
    test::localRequest(port, "POST", "/api/quit", {{"X-Cindervale-Action", "close-launcher"}});
    EXPECT_EQ(serve->waitExit(15s), 0) << serve->err();
  }

  // The script payloads set window.__pwned to different numbers: 1 for the name, 2 description, 3
  // address and 6 mod, besides 4 for the personal mod, 5 for the mix summary and 7 for side. A
  // value found there tells which field was run as markup.
  static constexpr const char* kEvilName = "Evil <img src=x onerror=\"window.__pwned=1\"> & <b>bold</b>";
  static constexpr const char* kEvilDescription = "<script>window.__pwned=2</script>It's \"quoted\" & <b>bold</b>";
  static constexpr const char* kEvilAddress = "\"><svg onload=window.__pwned=3>";
  static constexpr const char* kEvilMix = "Evil mix <i>italic</i> & 'quotes'";
  static constexpr const char* kEvilMod = "Evil mod <img src=x onerror=window.__pwned=6>";

  static constexpr int64_t kProject = 2380;
  static constexpr int64_t kRefusedProject = 77;

  // Members are destroyed in reverse order, so the program in serve goes before the fakes, the
  // certificate authority and the sandbox it works with.
  test::Sandbox sb;
  test::FakeService svc;
  test::TestCertificateAuthority ca;
  std::unique_ptr<test::OwnerServiceFake> owner;
  std::unique_ptr<test::FakeNexusAPI> nexus;
  std::unique_ptr<test::DemoCatalog> catalog;
  test::GameFixture game;
  std::map<std::string, std::string> personal;
  std::unique_ptr<test::ServeProcess> serve;
  // Atomic because the service's handlers run on server threads, and one request may set it while
  // another reads it.
  std::atomic<bool> brokenDetail{false};
  int port = 0;
  std::string browser = "chromium";
};

// The player's main journey, in each browser the page is opened in.
class PlayerJourney : public PageTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The browser is chosen first because the base SetUp checks the tools for it.
  void SetUp() override {
    browser = GetParam();
    PageTest::SetUp();
  }
};
// The generator makes test names end in chromium or firefox instead of an index.
INSTANTIATE_TEST_SUITE_P(Browsers, PlayerJourney, ::testing::Values("chromium", "firefox"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(PlayerJourney, FirstLoadShowsStatusServersAndReleaseAtEveryWidth) {
  publish(false);
  start();
  const char* widths[] = {"1280", "950", "880", "650", "580", "560"};
  // Removes screenshots of earlier runs; otherwise an old file would satisfy the check after the
  // walk-through.
  for (const char* w : widths) fs::remove(artifacts() / (std::string("page-") + w + ".png"));
  walk("firstLoad");
  for (const char* w : widths) {
    EXPECT_TRUE(fs::exists(artifacts() / (std::string("page-") + w + ".png"))) << w;
  }
  quit();
}

TEST_F(PageTest, NoInlineScriptRunsYetThePageWorks) {
  publish(false);
  start();
  walk("noInlineScript");
  quit();
}

TEST_F(PageTest, ServiceAndModValuesWithMarkupAreShownAsText) {
  publish(false, true);
  start();
  // The script gets the same constants that the service publishes, so it can look for the exact
  // text, angle brackets and quotes included.
  walk("markup", {{"evilName", kEvilName},
                  {"evilDescription", kEvilDescription},
                  {"evilAddress", kEvilAddress},
                  {"evilMix", kEvilMix},
                  {"evilMod", kEvilMod}});
  quit();
}

TEST_P(PlayerJourney, PrepareAndJoinSucceedsThenDeactivatesAndSavesTheLocation) {
  publish(true);
  start();
  // Another installation the saved folder must not move to while mods are active.
  auto other = test::makeGameInstall(sb.root() / "other", sb.env()["APPDATA"], "2.6", "20563145");
  // An error from /api/config is expected here, because the walk-through tries to save the other
  // folder while mods are active.
  walk("prepareAndJoin", {{"quickFolders", catalog->quickFolders.size()}, {"otherGameDir", other.gameDir.string()}},
       {"/api/config"});
  // Deactivated again: only the player's own folders, untouched.
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod", "ZzMarkupMod"}));
  // The names above would not reveal a changed file inside a personal mod; the snapshot does.
  EXPECT_EQ(test::snapshotTree(game.modsDir), personal);
  // Steam was asked to join the server.
  EXPECT_NE(test::readText(sb.openedLog()).find("+connect%20127.0.0.1%3A26900"), std::string::npos)
      << test::readText(sb.openedLog());
  // The saved folder, trimmed.
  auto cfg = json::parseWhole(test::readText(sb.dataDir() / "config.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["gameDir"], game.gameDir.string());
  quit();
}

TEST_P(PlayerJourney, CancelDuringASlowDownloadKeepsTheVerifiedPartial) {
  publish(true);
  start();
  walk("cancel");
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod", "ZzMarkupMod"}));
  EXPECT_FALSE(partialDownloads().empty()) << "the verified part of the download stays for a retry";
  // Asked of the running program, hence ahead of quit. It confirms that the cancelled state is the
  // program's own and not just what the page shows.
  auto op = json::parseWhole(test::localRequest(port, "GET", "/api/operation").body);
  EXPECT_EQ((*op)["state"], "cancelled");
  quit();
}

TEST_F(PageTest, AReloadDuringARunningOperationResumesThePoll) {
  publish(true);
  start();
  walk("reload");
  auto op = json::parseWhole(test::localRequest(port, "GET", "/api/operation").body);
  EXPECT_EQ((*op)["state"], "cancelled");
  // The program still knows which server the operation was for, so a retry can be offered for it.
  EXPECT_EQ((*op)["retryServerSlug"], "emberfall-slow");
  quit();
}

TEST_F(PageTest, OperationPanelRulesAndFormatting) {
  publish(false);
  start();
  walk("panelRules");
  quit();
}

TEST_F(PageTest, LibraryFilterMixesAndPinnedMods) {
  publish(false);
  start();
  // The detail of preview-horde is expected to fail because the walk-through switches it to the
  // 500 reply set up in publish.
  walk("library", json::Value::object(), {"/api/blueprints/preview-horde"});
  quit();
}

TEST_F(PageTest, OwnerBridgeFailuresShowAsErrors) {
  publish(false);
  enableOwner();
  start();
  walk("nexus", {{"refusedProject", kRefusedProject}}, {"/api/nexus/lookup", "/api/owner-pair/start"});
  // Neither the refused project nor the failed pairing may lead to an import.
  EXPECT_TRUE(owner->imports().empty());
  quit();
}

TEST_F(PageTest, OwnerBridgeConnectsInspectsIndexesAndLosesThePairing) {
  publish(false);
  enableOwner();
  start();
  walk("owner", {{"project", kProject}}, {"/api/nexus/import-direct"});
  // The selection indexed once, then once more when the service forbade it;
  // the 401 never reached the import.
  auto imports = owner->imports();
  // An ASSERT, as both entries are indexed below.
  ASSERT_EQ(imports.size(), 2u);
  auto sent = json::parseWhole(imports[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["records"][0]["files"][0]["fileId"], 1000014601);
  // The key typed into the page reached Nexus and nothing else.
  EXPECT_EQ(nexus->requests().back().headers.find("APIKEY")->second, "page-key-" + std::string(32, 'k'));
  // Gathers both import bodies, the program's output and the files below the sandbox root into one
  // text, while the program is still running.
  std::string everything = imports[0] + imports[1] + serve->out() + serve->err();
  for (const auto& entry : fs::recursive_directory_iterator(sb.root())) {
    if (entry.is_regular_file()) everything += test::readText(entry.path());
  }
  // Searches for the 32 repeated letters rather than the whole key, so a copy without the
  // page-key- prefix is found too.
  EXPECT_EQ(everything.find(std::string(32, 'k')), std::string::npos);
  quit();
}

TEST_F(PageTest, OwnerArchiveTransferWaitsForTheNXMLinkAndEndsPackageReady) {
  publish(false);
  enableOwner();
  // One 7z file of a project on a fake delivery network; Nexus wants the
  // website's approval for download links without a one-time key.
  test::TempDir tmp;
  test::writeSevenZip(tmp / "a.7z",
                      {{"Mods/Pack/ModInfo.xml", "<xml/>"}, {"Mods/Pack/data.bin", std::string(200000, 'd')}});
  // Kept as the reference: the package host serves these bytes, and the upload is compared with
  // them at the end.
  const std::string archive = test::readBinary(tmp / "a.7z");
  const std::string path = "/cdn/4242/678/Mod%20Pack.7z";
  test::TlsFakeHost cdn(ca, {"cf-files.nexusmods.com"});
  test::PackageHost host(cdn, path, archive);
  // Repeats the step from enableOwner with the delivery host added, still before start.
  for (const auto& [k, v] : test::testTlsEnv(ca, {nexus.get(), &cdn})) sb.env()[k] = v;
  nexus->setMod(4242, test::sevenDaysMod(4242));
  nexus->setFiles(4242, {{"files",
                          {{{"file_id", 678},
                            {"category_id", 1},
                            {"file_name", "Mod Pack.7z"},
                            {"version", "1.0"},
                            {"size_kb", static_cast<double>(archive.size()) / 1024.0}}}}});
  // The handler refers to the local cdn and path, so the program has to be stopped before the test
  // returns.
  nexus->route("GET", test::FakeNexusAPI::downloadLinkPath(4242, 678),
               [&](const httplib::Request& req, httplib::Response& res) {
                 // Without the key the answer is 403, which makes the page wait for the link; with
                 // it the reply points to the archive on the delivery host.
                 if (!req.has_param("key")) {
                   res.status = 403;
                   res.set_content(R"({"message":"premium only"})", "application/json");
                   return;
                 }
                 res.set_content(json::Value::array({{{"URI", cdn.origin() + path}}}).dump(), "application/json");
               });
  // The capability names the archive's exact size and is sent inside the import reply, so it has
  // to exist before setImportReply.
  json::Value capability = owner->archiveCapability(4242, 678, "Mod Pack.7z", static_cast<int64_t>(archive.size()));
  owner->setImportReply(200, json::Value{{"archive", capability}, {"imported", true}}.dump());
  owner->acceptArchiveUploads("CvNexusMod4242f678", {"queued", "inspecting", "succeeded"});
  start();
  // Unix seconds one hour ahead, so the link cannot expire during the walk-through.
  const int64_t expires =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  // Project 4242 and file 678 must agree with the routes above, and the key is what gets past the
  // 403.
  const std::string nxm =
      "nxm://7daystodie/mods/4242/files/678?key=Pq7Zt2m-Lk9xWv3bN0aHcQ&expires=" + std::to_string(expires) +
      "&user_id=41275740";
  walk("archive", {{"archiveProject", 4242},
                   {"fileName", "Mod Pack.7z"},
                   {"filePage", "https://www.nexusmods.com/7daystodie/mods/4242?tab=files&file_id=678"},
                   {"nxm", nxm}});
  auto uploads = owner->archiveUploads();
  ASSERT_EQ(uploads.size(), 1u);
  // Byte for byte the served archive, with the ticket that the import reply handed out.
  EXPECT_EQ(uploads[0].body, archive);
  EXPECT_EQ(uploads[0].ticket, capability["ticket"]);
  EXPECT_EQ(nexus->requests().back().query.find("key=Pq7Zt2m-Lk9xWv3bN0aHcQ") != std::string::npos, true);
  quit();
}

// Runs on its own: a process named like the game would stop every other
// preparation on this machine.
TEST_F(PageTest, GameLifecycleUnloadsTheModsAfterPlay) {
  publish(false);
  fs::path exe = sb.root() / "game-bin" / "7DaysToDie.x86_64";
  fs::create_directories(exe.parent_path());
  // The copy carries the game's file name, so the process started from it looks like the running
  // game.
  fs::copy_file(test::helperProgram("game_dummy"), exe);
  std::mutex mu;
  std::unique_ptr<test::Child> running;
  svc.route("POST", "/__test/game-start", [&](const httplib::Request&, httplib::Response& res) {
    // Handlers run on server threads while the test holds the same pointer, so each access takes
    // the lock.
    std::lock_guard lk(mu);
    running = std::make_unique<test::Child>(exe, exe.string());
    // The reply is a line read from the child, so the request completes after the child has come
    // up and written it.
    res.set_content(running->readLine(), "text/plain");
  });
  svc.route("POST", "/__test/game-stop", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(mu);
    // A stop without a start finds a null pointer and is still answered. Input is closed before
    // the child is reaped.
    if (running) running->closeInput(), running->reap();
    running.reset();
    res.set_content("stopped", "text/plain");
  });
  start();
  walk("lifecycle", {{"quickFolders", catalog->quickFolders.size()}});
  {
    std::lock_guard lk(mu);
    // Drops the child if the walk-through ended without asking for the stop.
    running.reset();
  }
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod", "ZzMarkupMod"}));
  EXPECT_EQ(test::snapshotTree(game.modsDir), personal);
  quit();
}

TEST_F(PageTest, CloseLauncherStopsTheProgram) {
  publish(false);
  start();
  walk("close");
  // Takes the place of quit: the page itself has asked the program to end, and a second request
  // would hide it if that had no effect.
  EXPECT_EQ(serve->waitExit(15s), 0) << serve->err();
}

}  // namespace
}  // namespace cv
