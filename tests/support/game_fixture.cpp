/*
 * Builds a small fake game installation on disk and reads folder trees back into maps that tests
 * can compare. makeGameInstall() lays out the folders first, and addPersonalMod() then writes into
 * the modsDir it returned. Nothing is cached, so a snapshot shows the tree as it is at that call.
 */
#include "support/game_fixture.h"

#include "support/sandbox.h"

namespace cv::test {

namespace fs = std::filesystem;

GameFixture makeGameInstall(const fs::path& root, const fs::path& appData, const std::string& version,
                            const std::string& build) {
  GameFixture g;
  g.library = root / "SteamLibrary";
  g.gameDir = g.library / "steamapps" / "common" / "7 Days To Die";
  g.modsDir = g.gameDir / "Mods";
  fs::create_directories(g.modsDir);
#ifdef _WIN32
  writeText(g.gameDir / "7DaysToDie.exe", "MZ");
#else
  writeText(g.gameDir / "7DaysToDie.x86_64", "#!/bin/sh\nexit 0\n");
#endif
  if (!build.empty()) {
    writeText(g.library / "steamapps" / "appmanifest_251570.acf",
              "\"AppState\"\n{\n\t\"appid\"\t\t\"251570\"\n\t\"name\"\t\t\"7 Days to Die\"\n\t\"buildid\"\t\t\"" +
                  build + "\"\n\t\"installdir\"\t\t\"7 Days To Die\"\n}\n");
  }
  if (!version.empty()) {
    writeText(appData / "7DaysToDie" / "logs" / "output_log_client__2025-01-01__00-00-00.txt",
              "2025-01-01T00:00:00 0.164 INF Version: V " + version + " (b14) Compatibility Version: V " + version +
                  ", Build: Linux 64 Bit\n");
  }
  return g;
}

void addPersonalMod(const GameFixture& game, const std::string& folder) {
  writeText(game.modsDir / folder / "ModInfo.xml",
            "<?xml version=\"1.0\"?>\n<xml>\n  <Name value=\"" + folder + "\" />\n</xml>\n");
  writeText(game.modsDir / folder / "Config" / "items.xml", "<configs/>\n");
}

std::map<std::string, std::string> snapshotTree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives the same empty map as a folder without files.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Keys use forward slashes on Windows too. Folders get no entry of their own, so an added
    // empty folder leaves the snapshot unchanged.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = readText(e.path());
  }
  return out;
}

}  // namespace cv::test
