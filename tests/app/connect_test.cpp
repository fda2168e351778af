// connect and deactivate end to end: the real binary, the fake service with
// real packages, and a sandboxed game installation.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <memory>
#include <regex>

#include <fmt/format.h>

#include "core/json.h"
#include "service/records.h"
#include "state/active_state.h"
#include "state/config.h"
#include "state/operation_lock.h"
#include "support/fake_service.h"
#include "support/game_fixture.h"
#include "support/package_host.h"
#include "support/sandbox.h"
#ifndef _WIN32
#include "support/tmux.h"
#endif
#include "support/zip_builder.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test::FakeService;
using test::GameFixture;
using test::PackageHost;
using test::PackageSpec;
using test::Sandbox;

constexpr int64_t kChunk = 1024;  // small chunks: every package spans several

// One hosted package: the recipe it was built from, the host that serves its bytes and the
// artifact entry that goes into a manifest. All three must come from the same zip, or the download
// would not match what the manifest says about it.
struct Package {
  PackageSpec recipe;
  std::unique_ptr<PackageHost> host;
  ClientArtifact artifact;
};

class ConnectTest : public ::testing::Test {
 protected:
  // The snapshot of the player's own mod is taken before the program first runs, so every later
  // comparison is against the untouched state. The game folder is handed over through the
  // environment, which spares each run a -game-dir flag.
  void SetUp() override {
    game = test::makeGameInstall(sb.root(), sb.env()["APPDATA"]);
    test::addPersonalMod(game, "MyOwnMod");
    personal = test::snapshotTree(game.modsDir / "MyOwnMod");
    sb.env()["CV_PLAYER_GAME_DIR"] = game.gameDir.string();
  }

  // A package with the given folders, hosted on the fake service.
  Package& addPackage(const std::string& id, const std::vector<std::string>& folders) {
    auto p = std::make_unique<Package>();
    p->recipe.canonicalID = id;
    // Takes the last two characters of the id, so "CvAlphaModule0001" is shown as "Mod 01". The id
    // needs at least two characters; with fewer, the subtraction wraps around and substr throws.
    p->recipe.displayName = "Mod " + id.substr(id.size() - 2);
    // The digest is derived from the id, not from the zip bytes. Tests can therefore work out the
    // name of a cached package, digest plus ".zip", from the id alone.
    p->recipe.sha256 = test::chunkDigests(id, 64)[0];
    p->recipe.folders = folders;
    std::string bytes = test::packageZip(p->recipe).build();
    std::string path = "/packages/" + id + ".zip";
    p->host = std::make_unique<PackageHost>(svc, path, bytes);
    p->artifact = test::packageArtifact(bytes, p->recipe, kChunk, path);
    packages.push_back(std::move(p));
    // The reference stays valid when more packages are added, because the vector holds pointers
    // and only those move. It ends when the package is removed from the vector.
    return *packages.back();
  }

  // A package that carries `payload` bytes of incompressible data besides
  // its folders, in chunks of `chunk` bytes.
  Package& addLargePackage(const std::string& id, const std::string& name, const std::string& folder, int64_t payload,
                           int64_t chunk) {
    auto p = std::make_unique<Package>();
    p->recipe.canonicalID = id;
    p->recipe.displayName = name;
    p->recipe.sha256 = test::chunkDigests(id, 64)[0];
    p->recipe.folders = {folder};
    std::string data(static_cast<size_t>(payload), '\0');
    // A generator with a fixed start value gives the same bytes on each run, so the package never
    // differs between runs. The multiplication wraps at 64 bits on purpose, and the top byte is
    // used because the low bits of such a generator repeat after short periods.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : data) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>(x >> 56);
    }
    // The data lies inside the mod folder, so it is staged and installed with the mod and the zip
    // stays about as large as the payload.
    std::string bytes =
        test::packageZip(p->recipe).file("Mods/" + folder + "/Resources/data.bin", std::move(data)).build();
    std::string path = "/packages/" + id + ".zip";
    p->host = std::make_unique<PackageHost>(svc, path, bytes);
    p->artifact = test::packageArtifact(bytes, p->recipe, chunk, path);
    packages.push_back(std::move(p));
    return *packages.back();
  }

  void publish(const std::string& server, const std::vector<Package*>& chosen, std::string version = "2.0",
               std::string build = "18221413", std::string fingerprint = "") {
    // Publishing again under the same server name replaces the earlier answer, which is how tests
    // let a server change between two runs. The manifest is also remembered for stageOf.
    ServerManifest m;
    m.server.tenantSlug = "cinder";
    m.server.serverSlug = server;
    m.server.name = "Server " + server;
    m.server.connectAddress = "203.0.113.9:26900";
    m.blueprint.slug = "bp";
    m.blueprint.name = "Blueprint";
    m.blueprint.testedGameVersion = version;
    m.blueprint.testedGameBuildID = build;
    // Without an explicit fingerprint, a server with packages gets 64 times 'A' and one without
    // gets 64 times 'e'. Two publishes with different packages thus share a fingerprint, which the
    // test of the changed pin relies on. The capital letter makes the lower-casing of the stage
    // folder's name matter.
    m.blueprint.manifestFingerprint = fingerprint.empty() ? std::string(64, chosen.empty() ? 'e' : 'A') : fingerprint;
    // The list is marked as present even if no package is chosen, so a server without client mods
    // has an empty list.
    m.clientArtifacts.present = true;
    for (auto* p : chosen) m.clientArtifacts.push_back(p->artifact);
    svc.reply("/api/player-servers/cinder/" + server, 200, json::encode(m));
    manifests[server] = m;
  }

  // Runs the real program to its end and returns its exit code and both streams. Steam is left out
  // unless a test asks for the launch, so openedLinks holds only what a test meant to open.
  test::ProcessResult connect(const std::string& server, bool launch = false) {
    std::vector<std::string> args{"connect", "-api", svc.url(), "-tenant", "cinder", "-server", server};
    if (!launch) args.push_back("-no-launch");
    return sb.run(args);
  }

  // Reads the file afresh on each call, so it shows what the last run left on disk.
  Config config() { return loadConfig(sb.dataDir()).value(); }
  // The stage folder is named after the fingerprint in lower case: 64 times 'A' is found under 64
  // times 'a'. The server must have been published before, since an unknown name would add an
  // empty manifest and give the "staged" folder itself.
  fs::path stageOf(const std::string& server) {
    std::string f = manifests[server].blueprint.manifestFingerprint;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return sb.dataDir() / "staged" / f;
  }
  // Adds up the requests of the packages still held in the vector. It is meant for comparing
  // before and after a run, and removing a package in between would lower the sum.
  size_t downloads() const {
    size_t n = 0;
    for (const auto& p : packages) n += p->host->requestCount();
    return n;
  }
  // Only folders count, so the ledger file beside them does not show up. The names are sorted
  // because a directory iterator promises no order.
  std::vector<std::string> modsFolders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(game.modsDir)) {
      if (e.is_directory()) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void expectPersonalModUntouched() { EXPECT_EQ(test::snapshotTree(game.modsDir / "MyOwnMod"), personal); }

  // Declared before the packages, so it is destroyed after them: the hosts were built on this
  // service and must be gone first.
  FakeService svc;
  Sandbox sb;
  GameFixture game;
  std::map<std::string, std::string> personal;
  std::vector<std::unique_ptr<Package>> packages;
  std::map<std::string, ServerManifest> manifests;
};

TEST_F(ConnectTest, PreparesTwoPackagesJoinsAndServesTheSecondConnectFromTheStage) {
  auto& a = addPackage("CvAlphaModule0001", {"AlphaMod"});
  auto& b = addPackage("CvBravoModule0002", {"BravoMod", "BravoExtras"});
  publish("two-mods", {&a, &b});

  auto r = connect("two-mods", /*launch=*/true);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Preparing Server two-mods (2 client mod package(s))…\n"
            "  1/2 Mod 01\n"
            "  2/2 Mod 02\n"
            "Steam is joining Server two-mods. Cindervale isolated the player mod state for this server selection.\n");
  // The link carries the console command "+connect" with its address, where the space is written
  // as %20 and the colon as %3A.
  EXPECT_EQ(sb.openedLinks(), "steam://run/251570//+connect%20203.0.113.9%3A26900\n");

  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"AlphaMod", "BravoExtras", "BravoMod", "MyOwnMod"}));
  expectPersonalModUntouched();
  EXPECT_TRUE(fs::exists(game.modsDir / "BravoExtras" / "ModInfo.xml"));

  Config c = config();
  ASSERT_TRUE(c.active);
  EXPECT_EQ(c.active->tenantSlug, "cinder");
  EXPECT_EQ(c.active->serverSlug, "two-mods");
  EXPECT_TRUE(c.active->autoDeactivate);
  EXPECT_EQ(std::vector<std::string>(c.active->folders.begin(), c.active->folders.end()),
            (std::vector<std::string>{"AlphaMod", "BravoExtras", "BravoMod"}));
  // The ledger in the Mods folder and the active entry in the config describe the same switch, so
  // they must be equal field by field.
  ActiveState ledger;
  ASSERT_TRUE(json::decodeWhole(test::readText(game.modsDir / ".cindervale-player-active.json"), ledger));
  EXPECT_EQ(ledger, *c.active);

  fs::path stage = stageOf("two-mods");
  EXPECT_TRUE(fs::is_regular_file(stage / "manifest.json"));
  EXPECT_TRUE(fs::is_regular_file(stage / "Mods" / "AlphaMod" / "ModInfo.xml"));
  // A stage is built under a name ending in ".partial", and none may be left once the finished one
  // is in place.
  EXPECT_FALSE(fs::exists(fs::path(stage.string() + ".partial")));
  EXPECT_TRUE(fs::is_empty(sb.dataDir() / "packages")) << "downloaded packages are deleted once staged";
  EXPECT_FALSE(fs::exists(sb.dataDir() / "activation.json"));

  // Again: the stage is reused and nothing is downloaded.
  size_t before = downloads();
  auto again = connect("two-mods");
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out,
            "Preparing Server two-mods (2 client mod package(s))…\n"
            "Verified player mods are active. Steam was not started.\n");
  EXPECT_EQ(downloads(), before);
  // The setting follows the launch: true after the first run, which started Steam, and false now
  // that the run used -no-launch.
  EXPECT_FALSE(config().active->autoDeactivate);
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"AlphaMod", "BravoExtras", "BravoMod", "MyOwnMod"}));
}

TEST_F(ConnectTest, AChangedPinRebuildsTheStage) {
  auto& a = addPackage("CvAlphaModule0001", {"AlphaMod"});
  auto& b = addPackage("CvBravoModule0002", {"BravoMod"});
  publish("pinned", {&a});
  ASSERT_EQ(connect("pinned").exitCode, 0);
  // Only the first package was published so far. Any request above this count comes from the
  // second run.
  size_t before = b.host->requestCount();

  // Same fingerprint, another artifact: the stage must not be reused.
  publish("pinned", {&b});
  auto r = connect("pinned");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GT(b.host->requestCount(), before);
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"BravoMod", "MyOwnMod"}));
  // Both publishes map to the same stage folder. The old mod must be gone from it, which shows
  // that the stage was replaced and not merely added to.
  EXPECT_FALSE(fs::exists(stageOf("pinned") / "Mods" / "AlphaMod"));
  expectPersonalModUntouched();
}

TEST_F(ConnectTest, AServerOnlyBlueprintRemovesManagedModsAndLaunches) {
  auto& a = addPackage("CvAlphaModule0001", {"AlphaMod"});
  publish("modded", {&a});
  ASSERT_EQ(connect("modded").exitCode, 0);
  ASSERT_TRUE(fs::exists(game.modsDir / "AlphaMod"));

  publish("vanilla", {});
  auto r = connect("vanilla", /*launch=*/true);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Preparing Server vanilla (0 client mod package(s))…\n"
            "Steam is joining Server vanilla. Cindervale isolated the player mod state for this server selection.\n");
  // The new server brings no mods, so the switch only takes away: the managed folder, the ledger
  // and the active entry go, while the player's own folder remains.
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
  EXPECT_FALSE(config().active);
  EXPECT_FALSE(fs::exists(game.modsDir / ".cindervale-player-active.json"));
  // One link only, since the first connect ran without a launch.
  EXPECT_EQ(sb.openedLinks(), "steam://run/251570//+connect%20203.0.113.9%3A26900\n");
  expectPersonalModUntouched();
}

TEST_F(ConnectTest, VersionAndBuildMismatchesStopBeforeAnyDownload) {
  auto& a = addPackage("CvAlphaModule0001", {"AlphaMod"});
  struct Case {
    std::string version, build, error;
  } cases[] = {
      {"2.1", "18221413", "this server requires 7 Days to Die 2.1, but your installed game is 2.0"},
      {"2.0", "99999999",
       "this server was verified on Steam build 99999999, but your installed game is build 18221413; update or select "
       "the matching 7 Days to Die branch first"},
      {"", "18221413",
       "this server blueprint is still awaiting exact 7 Days to Die version and Steam-build verification"},
  };
  // Each round changes the answer for the same server. The three cases are a wrong version, a
  // wrong build and a version that is not filled in yet, and each has its own message.
  for (const auto& c : cases) {
    publish("strict", {&a}, c.version, c.build);
    auto r = connect("strict");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Cindervale Player: " + c.error + "\n");
  }
  // Letter case of the version does not matter.
  publish("strict", {&a}, "2.0", "18221413");
  // Rewrites the client log from which the installed version is read, now without the build number
  // in brackets.
  test::writeText(fs::path(sb.env()["APPDATA"]) / "7DaysToDie" / "logs" / "output_log_client__2025-01-01__00-00-00.txt",
                  "INF Version: V 2.0 Compatibility Version: v2.0, Build: Linux 64 Bit\n");
  publish("strict", {&a}, "V2.0", "18221413");
  // The installed version is reported as 2.0 without the letter from the log, while the required
  // one is taken as written. "V2.0" and "2.0" therefore differ and the connect is refused.
  EXPECT_EQ(connect("strict").err,
            "Cindervale Player: this server requires 7 Days to Die V2.0, but your installed game is 2.0\n");
  // Covers all the runs above: the check comes before the first package request, so a refused
  // connect costs no download and changes no mods.
  EXPECT_EQ(a.host->requestCount(), 0u);
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
}

TEST_F(ConnectTest, AFailedThirdExtractionDropsTheStageAndKeepsVerifiedPackagesForTheRetry) {
  std::vector<Package*> chosen;
  chosen.push_back(&addPackage("CvModuleNumber0001", {"ModOne"}));
  chosen.push_back(&addPackage("CvModuleNumber0002", {"ModTwo"}));
  // The third package brings a folder that the first already staged.
  chosen.push_back(&addPackage("CvModuleNumber0003", {"ModOne"}));
  chosen.push_back(&addPackage("CvModuleNumber0004", {"ModFour"}));
  chosen.push_back(&addPackage("CvModuleNumber0005", {"ModFive"}));
  publish("five", chosen);

  auto r = connect("five");
  EXPECT_EQ(r.exitCode, 1);
  // Both packages would write the ModInfo.xml of ModOne. Neither wins; the whole connect fails and
  // names the file.
  EXPECT_EQ(r.err, "Cindervale Player: approved packages conflict at Mods/ModOne/ModInfo.xml\n");
  EXPECT_FALSE(fs::exists(stageOf("five")));
  EXPECT_FALSE(fs::exists(fs::path(stageOf("five").string() + ".partial")));
  // The stage is dropped, but the three packages fetched so far stay in the cache, the conflicting
  // third one included. Packages are deleted only after a stage is complete.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        fs::exists(sb.dataDir() / "packages" / (test::chunkDigests(chosen[i]->recipe.canonicalID, 64)[0] + ".zip")))
        << i;
  }
  // Packages are handled one after another, so the failure at the third means the fourth was never
  // requested.
  EXPECT_EQ(chosen[3]->host->requestCount(), 0u);
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));

  // The service fixes the third package; the retry downloads only it and the rest.
  packages.pop_back();
  // The two calls destroy packages five and four, and the last two pointers in `chosen` now point
  // at nothing. They must not be used before the resize below cuts them off.
  packages.pop_back();
  auto& fixed = addPackage("CvModuleNumber0006", {"ModThree"});
  chosen[2] = &fixed;
  chosen.resize(3);
  publish("five", chosen);
  // Read after the failed run, so an equal count after the retry means that the first package came
  // from the cache.
  size_t first = chosen[0]->host->requestCount();
  auto retry = connect("five");
  ASSERT_EQ(retry.exitCode, 0) << retry.err;
  EXPECT_EQ(chosen[0]->host->requestCount(), first) << "a verified cached package is not downloaded again";
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"ModOne", "ModThree", "ModTwo", "MyOwnMod"}));
  // The staged packages are gone; only the replaced third one stays cached.
  std::vector<std::string> cached;
  for (const auto& e : fs::directory_iterator(sb.dataDir() / "packages"))
    cached.push_back(e.path().filename().string());
  // The third package is no longer in the manifest, so the retry neither staged nor deleted it.
  // The other three were staged and their files removed.
  EXPECT_EQ(cached, (std::vector<std::string>{test::chunkDigests("CvModuleNumber0003", 64)[0] + ".zip"}));
}

TEST_F(ConnectTest, DeactivateRemovesOnlyManagedMods) {
  // With nothing active yet, deactivating is a success with its own message, and the last line of
  // this test expects the same after a real removal.
  auto none = sb.run({"deactivate"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "No Cindervale-managed player mods are active.\n");

  auto& a = addPackage("CvAlphaModule0001", {"AlphaMod"});
  publish("modded", {&a});
  ASSERT_EQ(connect("modded").exitCode, 0);
  auto r = sb.run({"deactivate"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Removed Cindervale-managed player mods. Your other Mods folders were left alone.\n");
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
  EXPECT_FALSE(config().active);
  expectPersonalModUntouched();
  EXPECT_EQ(sb.run({"deactivate"}).out, "No Cindervale-managed player mods are active.\n");
}

TEST_F(ConnectTest, AManagedFolderDeletedByThePlayerDoesNotLockThemOut) {
  auto& a = addPackage("CvAlphaModule0001", {"AlphaMod", "AlphaExtras"});
  publish("modded", {&a});
  ASSERT_EQ(connect("modded").exitCode, 0);
  // The ledger still names this folder although it is gone. The next connect must cope with that
  // and put both folders back.
  fs::remove_all(game.modsDir / "AlphaExtras");

  auto again = connect("modded");
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"AlphaExtras", "AlphaMod", "MyOwnMod"}));

  // The same for deactivate: a managed folder that is already missing counts as removed and must
  // not stop the removal of the other one.
  fs::remove_all(game.modsDir / "AlphaMod");
  auto off = sb.run({"deactivate"});
  ASSERT_EQ(off.exitCode, 0) << off.err;
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
  expectPersonalModUntouched();
}

TEST_F(ConnectTest, NothingActiveNeedsNoGameAndSlugsAreCheckedFirst) {
  // Two letters, 101 characters, an underscore, a letter outside ASCII and a missing -server. All
  // of them end in the same message, so the user is told which flags are needed, not which rule
  // was broken.
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"-tenant", "ab", "-server", "srv"}},
               {{"-tenant", std::string(101, 'a'), "-server", "srv"}},
               {{"-tenant", "bad_slug", "-server", "srv"}},
               {{"-tenant", "caf\xc3\xa9", "-server", "srv"}},
               {{"-tenant", "abc"}}};
  for (auto& c : cases) {
    std::vector<std::string> args{"connect", "-api", svc.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = sb.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Cindervale Player: -tenant and -server are required\n");
  }
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_FALSE(fs::exists(sb.dataDir())) << "nothing touches the disk before the slug check";

  // A game folder that does not exist must not matter here: with nothing active there is nothing
  // to remove, so the command succeeds without it.
  sb.env()["CV_PLAYER_GAME_DIR"] = (sb.root() / "nowhere").string();
  auto r = sb.run({"deactivate"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No Cindervale-managed player mods are active.\n");
}

TEST_F(ConnectTest, ASecondOperationFailsAtOnceWhileTheLockIsHeld) {
  auto& a = addPackage("CvAlphaModule0001", {"AlphaMod"});
  publish("busy", {&a});
  test::ProcessResult connectResult, deactivateResult;
  // The test itself holds the lock while both programs run to their end inside the callback. The
  // results are kept outside and checked after the lock is released.
  auto st = withOperationLockAt(sb.dataDir(), [&](const fs::path&) -> Status {
    connectResult = connect("busy");
    deactivateResult = sb.run({"deactivate"});
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(connectResult.exitCode, 1);
  EXPECT_EQ(connectResult.err, "Cindervale Player: another Cindervale Player operation is already running\n");
  EXPECT_EQ(deactivateResult.err, "Cindervale Player: another Cindervale Player operation is already running\n");
  // The lock is tried before anything is downloaded, so the refused connect leaves no request
  // behind.
  EXPECT_EQ(a.host->requestCount(), 0u);
}

#ifdef _WIN32
// Steam's own registry value names the library: no saved folder and no
// CV_PLAYER_GAME_DIR. Steam writes SteamPath with forward slashes.
TEST_F(ConnectTest, FindsTheGameThroughSteamsRegistryValue) {
  // Opens the key if it exists and creates it otherwise, so the test also works on a machine
  // without Steam.
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Valve\\Steam", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  // Deletes the value and closes the key when the test ends, also when an ASSERT returns early. It
  // may only be set up after the check below, or it would delete the value of a real Steam
  // installation.
  struct Restore {
    HKEY k;
    ~Restore() {
      RegDeleteValueW(k, L"SteamPath");
      RegCloseKey(k);
    }
  };
  // A value that is already there belongs to the machine. The test then closes the key by hand, as
  // no guard exists yet, and skips.
  if (RegQueryValueExW(k, L"SteamPath", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
    RegCloseKey(k);
    GTEST_SKIP() << "this machine has a Steam installation of its own";
  }
  Restore restore{k};
  std::wstring root = game.library.generic_wstring();
  // The size is given in bytes and includes the closing zero: a path of 10 characters takes (10 +
  // 1) * 2 = 22 bytes.
  ASSERT_EQ(RegSetValueExW(k, L"SteamPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(root.c_str()),
                           static_cast<DWORD>((root.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  // SetUp put this in. It has to go, or the game would be found without the registry.
  sb.env().erase("CV_PLAYER_GAME_DIR");

  auto& a = addPackage("CvAlphaModule0001", {"AlphaMod"});
  publish("registry", {&a});
  auto r = connect("registry");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"AlphaMod", "MyOwnMod"}));
  expectPersonalModUntouched();

  auto off = sb.run({"deactivate"});
  ASSERT_EQ(off.exitCode, 0) << off.err;
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
}
#endif

#ifndef _WIN32
// A run at a real terminal: a paced 24 MiB package in 4 MiB chunks keeps
// the download going for a few seconds.
class TerminalConnectTest : public ConnectTest {
 protected:
  static constexpr int64_t kBigChunk = 4 * 1024 * 1024;

  void SetUp() override {
    // The skip returns from SetUp before the base class runs, and the test body is not run either,
    // so `slow` stays null without harm.
    if (!test::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps)";
    ConnectTest::SetUp();
    slow = &addLargePackage("CvSlowModule00001", "Slow Mod", "SlowMod", 24 * 1024 * 1024, kBigChunk);
    // 24 MiB in pieces of 256 KiB makes 96 pieces, and at 25 ms each the download takes at least
    // about 2.4 seconds. That is long enough to see the progress line or to interrupt it.
    slow->host->setPace(256 * 1024, std::chrono::milliseconds(25));
    publish("slow", {slow});
  }

  // Takes the same arguments as connect, but runs the program in a terminal pane and returns at
  // once, so a test can watch it or press keys. Standard error shares the screen unless a file is
  // given.
  std::unique_ptr<test::TmuxPane> startInPane(std::optional<fs::path> stderrFile = std::nullopt) {
    std::vector<std::string> args{"connect", "-api", svc.url(), "-tenant", "cinder", "-server", "slow", "-no-launch"};
    return std::make_unique<test::TmuxPane>(sb.root() / "tty", test::playerBinary(), args, sb.env(), 120, 20,
                                            stderrFile);
  }

  // The three rows a successful run leaves on the screen. The tests also use the first two as the
  // rows above the progress line.
  const std::vector<std::string> stdoutLines{"Preparing Server slow (1 client mod package(s))…", "  1/1 Slow Mod",
                                             "Verified player mods are active. Steam was not started."};
  Package* slow = nullptr;
};

// "[1/1] Slow Mod  37%  9.0 MiB of 24.0 MiB  3.1 MiB/s  5s left"
const std::regex kDownloadLine(
    R"(\[1/1\] Slow Mod  (\d{1,3})%  \d+\.\d (KiB|MiB) of 24\.0 MiB  \d+\.\d (KiB|MiB)/s  (\d+s|\d+m \d\ds) left)");

TEST_F(TerminalConnectTest, AProgressLineRunsOnTheTerminalAndIsGoneWhenStandardOutputPrints) {
  auto pane = startInPane();
  std::smatch m;
  std::vector<std::string> seen;
  auto during = pane->waitForScreen([&](const std::vector<std::string>& rows) {
    // The pattern asks for a rate and the time left, so the wait goes on until the program can
    // show both. The progress line has to be the third row, right below the package line.
    if (rows.size() == 3 && std::regex_match(rows[2], m, kDownloadLine)) {
      seen = rows;
      return true;
    }
    return false;
  });
  ASSERT_TRUE(during) << "no progress line with a rate and the time left appeared";
  EXPECT_EQ(seen[0], stdoutLines[0]);
  EXPECT_EQ(seen[1], stdoutLines[1]);
  int percent = std::stoi(m[1].str());
  EXPECT_GE(percent, 0);
  EXPECT_LE(percent, 100);

  ASSERT_EQ(pane->waitForExit(), 0);
  // The whole screen is compared, so leftovers of the progress line behind a shorter row would
  // fail the test.
  EXPECT_EQ(pane->screen(), stdoutLines) << "the progress line is erased and the output lines are intact";
}

TEST_F(TerminalConnectTest, NothingExtraWhenStandardErrorIsAFileOrAPipe) {
  const fs::path errFile = sb.root() / "stderr.txt";
  auto pane = startInPane(errFile);
  ASSERT_EQ(pane->waitForExit(), 0);
  EXPECT_EQ(pane->screen(), stdoutLines);
  EXPECT_EQ(test::readText(errFile), "");
  // Lifts the pacing, since the remaining runs only look at the output and need not be slow.
  slow->host->setPace(0, std::chrono::milliseconds(0));

  // Again with both streams on pipes, from the verified cached stage first and
  // then from a fresh download.
  auto piped = connect("slow");
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  // The package file was deleted once it was staged, so without the stage the next run has to
  // download it again. This time the download happens with standard error on a pipe.
  fs::remove_all(sb.dataDir() / "staged");
  piped = connect("slow");
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, stdoutLines[0] + "\n" + stdoutLines[1] + "\n" + stdoutLines[2] + "\n");
}

TEST_F(TerminalConnectTest, CtrlCCancelsAndKeepsTheVerifiedChunksForTheNextAttempt) {
  auto pane = startInPane();
  // Waits for the progress line so that the key press lands in the middle of the download and not
  // before or after it.
  ASSERT_TRUE(pane->waitForScreen([&](const std::vector<std::string>& rows) {
    return rows.size() == 3 && std::regex_match(rows[2], kDownloadLine);
  }));
  pane->sendKey("C-c");
  // The program ends by itself with exit code 1 after cleaning up the screen, and is not simply
  // killed by the signal.
  ASSERT_EQ(pane->waitForExit(), 1);
  auto rows = pane->screen();
  ASSERT_EQ(rows.size(), 3u) << rows.back();
  EXPECT_EQ(rows[0], stdoutLines[0]);
  EXPECT_EQ(rows[1], stdoutLines[1]);
  // The message takes the place of the progress line, so the screen still has three rows.
  EXPECT_TRUE(rows[2].starts_with("Cindervale Player: interrupted: ")) << rows[2];
  EXPECT_FALSE(config().active);

  // The partial download holds whole verified chunks; the next run resumes
  // after them (the lock is free again).
  std::vector<fs::path> partials;
  for (const auto& e : fs::directory_iterator(sb.dataDir() / "packages")) partials.push_back(e.path());
  ASSERT_EQ(partials.size(), 1u);
  const auto kept = static_cast<int64_t>(fs::file_size(partials[0]));
  EXPECT_GT(kept, 0);
  // Only whole chunks may be kept, because a chunk can be verified only when it is complete. Two
  // finished chunks leave 8388608 bytes, for example.
  EXPECT_EQ(kept % kBigChunk, 0);
  slow->host->setPace(0, std::chrono::milliseconds(0));
  // The list of requests keeps growing over both runs, so this count is also the index of the next
  // run's first request.
  size_t before = slow->host->requestCount();
  auto again = connect("slow");
  ASSERT_EQ(again.exitCode, 0) << again.err;
  auto requests = slow->host->requests();
  ASSERT_GT(requests.size(), before);
  // The first new request starts right after the kept bytes and asks for one chunk. With 8388608
  // bytes kept, it is bytes=8388608-12582911; the end is inclusive, hence the minus one.
  EXPECT_EQ(requests[before].range, fmt::format("bytes={}-{}", kept, kept + kBigChunk - 1));
}

#endif

}  // namespace
}  // namespace cv
