// The player's Nexus authorization in the page (Debian's Chromium through
// page.mjs): a server whose mod is published on Nexus stops for the key,
// then for a website authorization, and the pasted link resumes the
// download after its verified first range. The local server runs in this
// process with the real routes; only its provider client is replaced, since
// the real one never connects to loopback addresses. Nexus (API and
// delivery host) are fakes over TLS on loopback under their real names.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "core/sha256.h"
#include "provider/client.h"
#include "provider/download.h"
#include "support/demo_catalog.h"
#include "support/fake_nexus.h"
#include "support/game_fixture.h"
#include "support/package_host.h"
#include "support/provider_archives.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/test_tls.h"
#include "support/zip_builder.h"
#include "webui/local_server.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

// Plays one download that is interrupted twice for the player, once for the key and once for a
// website authorization, and checks from the recorded requests that it resumed instead of starting
// over. SetUp connects the pieces: the manifest names an artifact by project and file, the fake
// API turns these into a link, and the fake delivery host serves the zip in ranges. The test plans
// the faults, runs the playerNexus scenario and then inspects ranges, link requests and disk.
// Handlers and test share keyOnlyLinks and queries under mu.
constexpr int64_t kProject = 1234;
constexpr int64_t kFile = 5678;
// Sets the ranges the test expects: the first is 0-4095, the second 4096-8191. Changing it means
// changing those literals.
constexpr int64_t kChunk = 4096;
const std::string kPage = "https://www.nexusmods.com/7daystodie/mods/1234?tab=files&file_id=5678";
const std::string kKey = "page-player-key-" + std::string(32, 'q');
const std::string kDeliveryPath = "/7daystodie/1234/Alpha-1-0.zip";

class PlayerNexusPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/install-deps installs chromium";
    game = test::makeGameInstall(sb.root(), sb.env()["APPDATA"], "2.6", "20563145");
    test::addPersonalMod(game, "MyOwnMod");
    sb.env()["CV_PLAYER_GAME_DIR"] = game.gameDir.string();
    // The server runs in this process, so the sandbox's variables have to be set in the process's
    // own environment, and before the server is created.
    for (const auto& [k, v] : sb.env()) env.set(k, v);
    test::applyTestTlsEnv(env, ca, {&nexus, &cdn});

    nexus.answer("/v1/users/validate.json", 200,
                 test::readText(test::dataPath("nexus/djkovrik__NXMods__users_validate_email-redacted.json")));
    // The first link request with the key alone gets a link; later ones
    // need the website authorization.
    nexus.route(
        "GET", test::FakeNexusAPI::downloadLinkPath(kProject, kFile),
        [this](const httplib::Request& req, httplib::Response& res) {
          // Requests arrive on the fake API's threads, while the test reads queries from its own.
          std::lock_guard lk(mu);
          // Recorded before the decision, so refused requests are listed too; an empty string
          // stands for a request without a website key.
          queries.push_back(req.has_param("key") ? req.get_param_value("key") : "");
          // Starting at 1, the first request without a website key sees 1, passes and leaves 0;
          // the next sees 0 and gets the 403. A request with the key skips the count altogether.
          if (!req.has_param("key") && keyOnlyLinks-- <= 0) {
            res.status = 403;
            res.set_content(
                R"({"code":403,"message":"You don't have permission to get download links from the API without visting nexusmods.com - this is for premium users only."})",
                "application/json");
            return;
          }
          res.set_content(json::Value::array({{{"name", "Nexus CDN"},
                                               {"short_name", "Nexus CDN"},
                                               {"URI", cdn.origin() + kDeliveryPath + "?md5=x&expires=1900000000"}}})
                              .dump(),
                          "application/json");
        });

    test::ZipBuilder zip;
    zip.file("Alpha/ModInfo.xml", "<xml><Name value=\"Alpha\"/><Version value=\"1.0\"/></xml>");
    // The archive must be longer than 8192 bytes, since the test expects a full second range;
    // 20000 bytes of noise provide for that.
    zip.file("Alpha/Config/noise.bin", test::noise(20000));
    archive = zip.build();
    host = std::make_unique<test::PackageHost>(cdn, kDeliveryPath, archive);
    artifact = test::providerArtifact(archive, "zip", {"Alpha/ModInfo.xml"}, kChunk);
    artifact.displayName = "Alpha";
    artifact.providerDelivery = "nexus-local";
    artifact.providerResolve.clear();
    // Project and file are text in the manifest but come from the same constants as the API route,
    // so the link request built from them hits that route.
    artifact.providerProject = std::to_string(kProject);
    artifact.providerFile = std::to_string(kFile);
    artifact.providerPage = kPage;
    artifact.fileName = "Alpha-1-0.zip";

    test::DemoCatalogOptions o;
    o.slowPadding = 0;
    o.slowPiece = 0;
    catalog = std::make_unique<test::DemoCatalog>(svc, o);
    // The server is needed twice under the same slugs: here for the list on the page, and below as
    // the manifest with the artifact.
    catalog->servers.push_back({{"tenantSlug", "cinder-demo"},
                                {"serverSlug", "nexus-night"},
                                {"name", "Nexus Night"},
                                {"description", "One mod comes from Nexus Mods."},
                                {"connectAddress", "127.0.0.1:26920"},
                                {"blueprint",
                                 {{"slug", "nexus-night"},
                                  {"name", "Nexus Night"},
                                  {"testedGameVersion", "2.6"},
                                  {"testedGameBuildId", "20563145"},
                                  {"clientModCount", 1}}}});
    catalog->publish();
    ServerManifest m;
    m.server = {"cinder-demo", "nexus-night", "Nexus Night", "", "127.0.0.1:26920"};
    m.blueprint.slug = "nexus-night";
    m.blueprint.name = "Nexus Night";
    m.blueprint.testedGameVersion = "2.6";
    m.blueprint.testedGameBuildID = "20563145";
    m.blueprint.manifestFingerprint = sha256Hex("nexus night");
    // The list has a flag of its own for being present, which is set here along with adding the
    // entry.
    m.clientArtifacts.present = true;
    m.clientArtifacts.push_back(artifact);
    svc.setManifest("cinder-demo", "nexus-night", json::parseWhole(json::encode(m)).value());

    // Created last, when the environment, the fake hosts and the manifest are in place.
    server = std::make_unique<test::InProcessServer>(sb.dataDir(), svc.url(), [](webui::LocalUI& ui) {
      ui.providerClient = [] {
        HttpClientOptions o;
        o.useProxy = false;
        o.httpsOnly = true;
        // Keeps the provider's redirect rule in the replacement client, passing the next URL and
        // the number of hops so far.
        o.checkRedirect = [](const RedirectHop& hop) { return checkProviderRedirect(hop.next.url, hop.via.size()); };
        return std::make_unique<HttpClient>(o);
      };
    });
  }
  // The server has to stop first. Members are destroyed in reverse order, so mu and queries,
  // declared after it, would otherwise be gone while its requests could still reach the handler
  // that uses them.
  void TearDown() override { server.reset(); }

  // Joins the contents of the regular files below the sandbox root, so one search for the key
  // covers them together.
  std::string everythingOnDisk() {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(sb.root())) {
      if (e.is_regular_file()) out += test::readText(e.path());
    }
    return out;
  }

  test::Sandbox sb;
  test::ScopedEnv env;
  test::FakeService svc;
  test::TestCertificateAuthority ca;
  test::FakeNexusAPI nexus{ca};
  test::TlsFakeHost cdn{ca, {"files.nexus-cdn.com"}};
  std::unique_ptr<test::DemoCatalog> catalog;
  test::GameFixture game;
  std::string archive;
  std::unique_ptr<test::PackageHost> host;
  ClientArtifact artifact;
  std::unique_ptr<test::InProcessServer> server;
  std::mutex mu;
  int keyOnlyLinks = 1;
  std::vector<std::string> queries;
};

TEST_F(PlayerNexusPage, KeyThenWebsiteAuthorizationResumesTheVerifiedPartial) {
  // The first delivery serves the first range; the second finds the link
  // expired, and the next link needs the website authorization.
  host->pushFault(test::PackageFault::none());
  // Faults are used up one per delivery, in the order they were pushed, so the third delivery is
  // served normally.
  host->pushFault(test::PackageFault::httpStatus(403));
  // Names the same project and file as the constants, with an expiry one hour ahead.
  const std::string link = "nxm://7daystodie/mods/1234/files/5678?key=website-one-time&expires=" +
                           std::to_string(Time::now().unixSeconds + 3600) + "&user_id=100354";
  json::Value cfg{{"scenario", "playerNexus"},
                  {"url", "http://127.0.0.1:" + std::to_string(server->port) + "/"},
                  {"api", svc.url()},
                  {"artifacts", std::string(CV_E2E_ARTIFACTS)},
                  {"gameDir", game.gameDir.string()},
                  {"key", kKey},
                  {"link", link},
                  {"page", kPage},
                  // The link for another file is refused with 400.
                  {"expectFailing", json::Value::array({"/api/owner-pair/status", "/api/nexus/archive/status",
                                                        "/api/player/nexus/nxm"})}};
  std::map<std::string, std::string> childEnv{{"HOME", sb.home().string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto r =
      test::runProcess("/usr/bin/node", {std::string(CV_SOURCE_DIR) + "/tests/e2e/page.mjs", cfg.dump()}, childEnv);
  auto result = json::parseWhole(r.out);
  ASSERT_TRUE(result) << "exit " << r.exitCode << "\n" << r.out << "\n" << r.err;
  for (const auto& f : (*result)["failures"]) ADD_FAILURE() << f.get<std::string>();
  if (!(*result)["failures"].empty()) ADD_FAILURE() << "notes: " << (*result)["notes"].dump();

  // The download resumed after the verified first range.
  auto requests = host->requests();
  // An ASSERT, because the entries 0 to 2 are read next.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].range, "bytes=0-4095");
  EXPECT_EQ(requests[1].status, 403);
  EXPECT_EQ(requests[2].range, "bytes=4096-8191");
  // From the resumed delivery on, no request may ask for the first range again; that would mean
  // the verified part was thrown away.
  for (size_t i = 2; i < requests.size(); ++i) EXPECT_NE(requests[i].range, "bytes=0-4095") << i;
  {
    // The server is still running here, as it stops in TearDown, so the list is read under the
    // lock.
    std::lock_guard lk(mu);
    ASSERT_FALSE(queries.empty());
    // The last link request carried the key from the pasted link, not the API key alone.
    EXPECT_EQ(queries.back(), "website-one-time");
  }
  // Shows that the resumed download was completed, unpacked and installed.
  EXPECT_TRUE(fs::exists(game.modsDir / "Alpha" / "ModInfo.xml"));
  // The key reached Nexus only.
  EXPECT_EQ(everythingOnDisk().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace cv
