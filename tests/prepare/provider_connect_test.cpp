// A connect of a server whose blueprint mixes a service package and a mod
// archive fetched from its provider.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "prepare/pipeline.h"
#include "provider/client.h"
#include "support/fake_service.h"
#include "support/game_fixture.h"
#include "support/package_host.h"
#include "support/provider_archives.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/test_tls.h"
#include "support/zip_builder.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

// SetUp points the user folders into the temporary folder before the game is installed there, so a
// run stays under one root. The members are destroyed in reverse order: game and dir go while env
// is still in place.
class ProviderConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    env.userFoldersIn(dir.path());
    game = test::makeGameInstall(dir.path(), dir.path() / "appdata");
  }

  test::ScopedEnv env;
  test::TempDir dir;
  test::GameFixture game;
};

TEST_F(ProviderConnect, StagesAPackageAndAProviderArchiveTogether) {
  test::TestCertificateAuthority ca;
  // The provider has its own TLS host, apart from svc, so requests for the archive and requests to
  // the service are counted separately.
  test::TlsFakeHost cdn(ca, {"files.provider.test"});
  test::applyTestTlsEnv(env, ca, {&cdn});
  test::FakeService svc;

  // The service package.
  test::PackageSpec recipe;
  // The recipe shapes both the archive bytes and the artifact that pins them, so it must not
  // change between packageZip and packageArtifact.
  recipe.canonicalID = "MixedPackageMod01";
  recipe.displayName = "Service Mod";
  recipe.folders = {"ServiceMod"};
  const std::string packageBytes = test::packageZip(recipe).build();
  test::PackageHost packageHost(svc, "/p/service.zip", packageBytes);

  // The author's own RAR archive with two mods, a nested one and a readme.
  const std::string rar = test::rar5Archive({
      {.name = "Pack/readme.txt", .data = "not part of any mod"},
      {.name = "Pack/Alpha/ModInfo.xml", .data = "<xml><Name value=\"Alpha\"/></xml>"},
      {.name = "Pack/Alpha/Config/items.xml", .data = "<items/>"},
      {.name = "Pack/Alpha/Addon/ModInfo.xml", .data = "<xml><Name value=\"Addon\"/></xml>"},
      {.name = "Pack/Beta/ModInfo.xml", .data = "<xml><Name value=\"Beta\"/></xml>"},
  });
  test::PackageHost providerHost(cdn, "/mods/pack.rar", rar);
  // The manifest paths keep this order in sourceManifests: index 0 is Alpha, 1 the nested Addon, 2
  // Beta. The readme lies beside the mod folders and belongs to none of them.
  ClientArtifact provider = test::providerArtifact(
      rar, "rar", {"Pack/Alpha/ModInfo.xml", "Pack/Alpha/Addon/ModInfo.xml", "Pack/Beta/ModInfo.xml"}, 4096);
  // The staged folder follows this name, not the archive's folder: "Alpha Mod" from Pack/Alpha
  // ends up as Alpha-Mod. Addon gets no name because it stays inside its parent.
  provider.sourceManifests[0].name = "Alpha Mod";
  provider.sourceManifests[2].name = "Beta Mod";

  ServerManifest m;
  m.server = {"tenant", "server", "Mixed", "", "10.0.0.1:26900"};
  m.blueprint.name = "Mixed Set";
  m.blueprint.testedGameVersion = "2.0";
  m.blueprint.testedGameBuildID = "18221413";
  // The fingerprint is also the name of the stage folder under data/staged, which the last check
  // relies on.
  m.blueprint.manifestFingerprint = std::string(64, 'e');
  // The order of the artifacts sets their item numbers in the progress reports: the package is
  // item 1, the provider archive item 2.
  m.clientArtifacts.push_back(test::packageArtifact(packageBytes, recipe, 4096, "/p/service.zip"));
  m.clientArtifacts.push_back(provider);
  svc.reply("/api/player-servers/tenant/server", 200, json::encode(m));
  int resolves = 0;
  // The resolve step turns the artifact into a download link and repeats its digest, size and file
  // name. The handler captures by reference, so provider, cdn and resolves must live as long as
  // svc serves requests.
  svc.route("GET", provider.providerResolve, [&](const httplib::Request&, httplib::Response& res) {
    ++resolves;
    res.set_content(json::Value{{"downloadUrl", cdn.origin() + "/mods/pack.rar?sig=abc"},
                                {"sourceSha256", provider.sourceSHA},
                                {"sizeBytes", provider.sourceSize},
                                {"fileName", provider.fileName}}
                        .dump(),
                    "application/json");
  });

  Seams seams;
  // The provider client proper refuses loopback addresses: the test reaches
  // its provider through a client that trusts only the test CA.
  seams.providerClient = [] {
    HttpClientOptions o;
    o.useProxy = false;
    o.httpsOnly = true;
    // The redirect rule for providers still applies here; it gets the next address and the number
    // of hops already taken.
    o.checkRedirect = [](const RedirectHop& hop) { return checkProviderRedirect(hop.next.url, hop.via.size()); };
    return std::make_unique<HttpClient>(o);
  };
  Config config;
  config.gameDir = game.gameDir.string();
  std::vector<ProgressUpdate> reports;
  const fs::path data = dir.path() / "data";
  PrepareOptions options;
  options.seams = seams;
  options.noLaunch = true;
  options.progress = [&](const ProgressUpdate& u) { reports.push_back(u); };
  // The connect writes its result into config, so the later connects must be given the same object
  // to know what is active.
  auto st = connectWithProgressAndProviderResolver(Context::background(), options, data, config, svc.url(), "tenant",
                                                   "server");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(resolves, 1);

  EXPECT_EQ(test::readText(game.modsDir / "Alpha-Mod/Config/items.xml"), "<items/>");
  EXPECT_TRUE(fs::exists(game.modsDir / "Alpha-Mod/Addon/ModInfo.xml"));
  EXPECT_TRUE(fs::exists(game.modsDir / "Beta-Mod/ModInfo.xml"));
  EXPECT_TRUE(fs::exists(game.modsDir / "ServiceMod/ModInfo.xml"));
  EXPECT_FALSE(fs::exists(game.modsDir / "readme.txt"));
  ASSERT_TRUE(config.active.has_value());
  // The comparison depends on order: ServiceMod comes last although its artifact is first. Addon
  // is missing from the list because it is part of Alpha-Mod.
  EXPECT_EQ(config.active->folders, (std::vector<std::string>{"Alpha-Mod", "Beta-Mod", "ServiceMod"}));
  // Once staged, the downloads are not kept.
  EXPECT_TRUE(fs::is_empty(data / "provider-packages"));

  // Without this flag the checks in the loop would pass unnoticed if no report for the provider
  // archive ever arrived.
  bool providerExtract = false;
  for (const auto& r : reports) {
    if (r.stage == Stage::Extracting && r.itemIndex == 2) {
      providerExtract = true;
      EXPECT_EQ(r.message, "Extracting and checking Provider Mod…");
      // The total spans both downloads, as archive sizes, even while a single item is being
      // extracted.
      EXPECT_EQ(r.overallBytesTotal, static_cast<int64_t>(packageBytes.size() + rar.size()));
    }
  }
  EXPECT_TRUE(providerExtract);

  // The second connect is served from the stage without a provider request.
  const size_t before = providerHost.requestCount();
  options.progress = nullptr;
  ASSERT_TRUE(connectWithProgressAndProviderResolver(Context::background(), options, data, config, svc.url(), "tenant",
                                                     "server"));
  EXPECT_EQ(providerHost.requestCount(), before);

  // An update of the service package only: the provider archive, pinned to
  // the same source digest, is copied from the previous stage.
  recipe.sha256 = std::string(64, 'f');
  recipe.folders = {"ServiceModTwo"};
  const std::string updatedBytes = test::packageZip(recipe).build();
  test::PackageHost updatedHost(svc, "/p/service-2.zip", updatedBytes);
  // A new fingerprint forces a new stage, while the untouched artifact at index 1 keeps its pin
  // and can be reused.
  m.blueprint.manifestFingerprint = std::string(64, 'f');
  m.clientArtifacts[0] = test::packageArtifact(updatedBytes, recipe, 4096, "/p/service-2.zip");
  svc.reply("/api/player-servers/tenant/server", 200, json::encode(m));
  ASSERT_TRUE(connectWithProgressAndProviderResolver(Context::background(), options, data, config, svc.url(), "tenant",
                                                     "server"));
  EXPECT_EQ(providerHost.requestCount(), before);
  EXPECT_EQ(resolves, 1);
  // This shows that the update did go through a download, so the unchanged provider counts are due
  // to reuse and not to a connect that did nothing.
  EXPECT_GT(updatedHost.requestCount(), 0u);
  EXPECT_EQ(test::readText(game.modsDir / "Alpha-Mod/Config/items.xml"), "<items/>");
  EXPECT_TRUE(fs::exists(game.modsDir / "Alpha-Mod/Addon/ModInfo.xml"));
  EXPECT_TRUE(fs::exists(game.modsDir / "ServiceModTwo/ModInfo.xml"));
  // The old version's folder must leave the game, otherwise both versions of the mod would be
  // loaded side by side.
  EXPECT_FALSE(fs::exists(game.modsDir / "ServiceMod"));
  EXPECT_EQ(config.active->folders, (std::vector<std::string>{"Alpha-Mod", "Beta-Mod", "ServiceModTwo"}));
  EXPECT_FALSE(fs::exists(data / "staged" / std::string(64, 'e')));
}

}  // namespace
}  // namespace cv
