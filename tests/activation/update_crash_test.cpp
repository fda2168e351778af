// A server update killed with SIGKILL before each change it makes under the
// stages folder (the copies of reused artifacts, the move of the new stage
// into place, the clean-up of the superseded stage): after the next start's
// recovery the game runs on a complete stage, and the next connect succeeds
// with the new mods and one stage for the server.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "core/json.h"
#include "prepare/stage_record.h"
#include "service/records.h"
#include "state/config.h"
#include "support/fake_service.h"
#include "support/package_host.h"
#include "support/sandbox.h"
#include "support/zip_builder.h"

namespace cv::test {
namespace {

#ifndef _WIN32
constexpr int kKilledExit = 128 + SIGKILL;

// The game installation the connect detects: its executable, Steam's app
// manifest with the build and a client log with the version. (Written here:
// the shared game fixture would link a second snapshot helper into this
// program, which the activation fixture's own one must not meet.)
fs::path makeGame(const fs::path& root, const fs::path& appData) {
  const fs::path library = root / "SteamLibrary";
  const fs::path gameDir = library / "steamapps" / "common" / "7 Days To Die";
  fs::create_directories(gameDir / "Mods");
  writeText(gameDir / "7DaysToDie.x86_64", "#!/bin/sh\nexit 0\n");
  writeText(library / "steamapps" / "appmanifest_251570.acf",
            "\"AppState\"\n{\n\t\"appid\"\t\t\"251570\"\n\t\"buildid\"\t\t\"18221413\"\n"
            "\t\"installdir\"\t\t\"7 Days To Die\"\n}\n");
  writeText(appData / "7DaysToDie" / "logs" / "output_log_client__2025-01-01__00-00-00.txt",
            "2025-01-01T00:00:00 0.164 INF Version: V 2.0 (b14) Compatibility Version: V 2.0, Build: Linux 64 Bit\n");
  return gameDir;
}

// Every mod file in the game (path -> content), the ledger left out: it
// carries the time of the switch.
std::map<std::string, std::string> modFilesIn(const fs::path& mods) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(mods)) {
    const std::string rel = fs::relative(e.path(), mods).generic_string();
    if (e.is_regular_file() && !rel.starts_with(".")) out[rel] = readText(e.path());
  }
  return out;
}

std::string childProgram() {
  return (fs::path(playerBinary()).parent_path() / "tests" / "activation_crash_child").string();
}

TEST(UpdateCrashMatrix, EveryCrashLeavesAUsableStageAndTheNextConnectSucceeds) {
  ASSERT_TRUE(fs::exists(childProgram())) << childProgram();
  TempDir tmp;
  const fs::path world = tmp.path() / "world";
  const fs::path data = world / "data";
  const fs::path gameDir = makeGame(world, world / "appdata");
  ASSERT_TRUE(saveConfig(data, "", gameDir.string(), std::nullopt));
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  env["APPDATA"] = (world / "appdata").string();
  env["HOME"] = (tmp.path() / "home").string();

  FakeService svc;
  std::vector<std::unique_ptr<PackageHost>> hosts;
  auto package = [&](const std::string& key, char identity) {
    PackageSpec recipe;
    recipe.canonicalID = "CrashUpdateMod" + std::string(3, key[0]);
    recipe.displayName = key;
    recipe.sha256 = std::string(64, identity);
    recipe.folders = {key};
    const std::string bytes = packageZip(recipe).build();
    hosts.push_back(std::make_unique<PackageHost>(svc, "/p/" + key + ".zip", bytes));
    return packageArtifact(bytes, recipe, 4096, "/p/" + key + ".zip");
  };
  auto publish = [&](const std::string& fingerprint, std::vector<ClientArtifact> artifacts) {
    ServerManifest m;
    m.server = {"tenant", "server", "Crash", "", "10.0.0.1:26900"};
    m.blueprint.testedGameVersion = "2.0";
    m.blueprint.testedGameBuildID = "18221413";
    m.blueprint.manifestFingerprint = fingerprint;
    m.clientArtifacts.assign(artifacts.begin(), artifacts.end());
    svc.reply("/api/player-servers/tenant/server", 200, json::encode(m));
  };
  const std::string oldPrint(64, '4'), newPrint(64, '5');
  const ClientArtifact alpha = package("Alpha", 'a'), beta = package("Beta", 'b');
  const ClientArtifact gamma1 = package("GammaOld", 'c'), gamma2 = package("GammaNew", 'd');
  auto connect = [&](size_t killAt, const fs::path& log) {
    return runProcess(childProgram(), {"connect", data.string(), svc.url(), "server", std::to_string(killAt), log.string()},
                      env);
  };

  auto modFiles = [&] { return modFilesIn(gameDir / "Mods"); };

  publish(oldPrint, {alpha, beta, gamma1});
  auto first = connect(0, tmp.path() / "first.log");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const auto oldMods = modFiles();
  const fs::path templ = tmp.path() / "template";
  fs::copy(world, templ, fs::copy_options::recursive);
  auto restore = [&] {
    fs::remove_all(world);
    fs::copy(templ, world, fs::copy_options::recursive);
  };

  // An uninterrupted update gives the changes and the new state.
  publish(newPrint, {alpha, beta, gamma2});
  const fs::path cleanLog = tmp.path() / "clean.log";
  auto clean = connect(0, cleanLog);
  ASSERT_EQ(clean.exitCode, 0) << clean.err;
  const auto newMods = modFiles();
  ASSERT_NE(newMods, oldMods);
  auto stages = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(data / "staged")) out.insert(e.path().filename().string());
    return out;
  };
  ASSERT_EQ(stages(), std::set<std::string>{newPrint});

  // The changes under the stages folder, by their position among all changes.
  std::vector<size_t> positions;
  std::set<std::string> kinds;
  {
    std::istringstream in(readText(cleanLog));
    size_t k = 0;
    for (std::string line; std::getline(in, line);) {
      ++k;
      if (line.find((data / "staged").string()) == std::string::npos) continue;
      positions.push_back(k);
      kinds.insert(line.substr(0, line.find(' ')));
    }
  }
  // Reuse copies, the stage move (remove, rename) and the clean-up.
  EXPECT_EQ(kinds, (std::set<std::string>{"copy", "remove", "rename"}));
  ASSERT_GE(positions.size(), 8u);

  for (size_t k : positions) {
    SCOPED_TRACE("killed before change " + std::to_string(k));
    restore();
    auto killed = connect(k, tmp.path() / "run.log");
    ASSERT_EQ(killed.exitCode, kKilledExit) << killed.err;
    auto recovered =
        runProcess(childProgram(), {"recover", data.string(), gameDir.string()}, env);
    ASSERT_EQ(recovered.exitCode, 0) << recovered.err;
    // The game runs on the old or the new set, and the stage it names is
    // complete.
    auto config = loadConfig(data);
    ASSERT_TRUE(config) << config.error().message();
    ASSERT_TRUE(config->active.has_value());
    const fs::path active = config->active->stagePath;
    EXPECT_TRUE(fs::exists(active / "manifest.json"));
    EXPECT_TRUE(readStageRecord(active)) << active;
    const auto mods = modFiles();
    EXPECT_TRUE(mods == oldMods || mods == newMods);

    auto again = connect(0, tmp.path() / "again.log");
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(modFiles(), newMods);
    EXPECT_EQ(stages(), std::set<std::string>{newPrint});
  }
}
#endif

}  // namespace
}  // namespace cv::test
