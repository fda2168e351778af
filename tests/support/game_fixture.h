// A sandboxed game installation: a Steam library with the native game
// executable, the app manifest carrying the build, and a client log carrying
// the version where the program looks for it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace cv::test {

struct GameFixture {
  std::filesystem::path library;  // <root>/SteamLibrary
  std::filesystem::path gameDir;  // <library>/steamapps/common/7 Days To Die
  std::filesystem::path modsDir;  // <gameDir>/Mods
};

// Creates the installation under `root`; the log goes into
// `appData`/7DaysToDie/logs. An empty version or build leaves that file out.
GameFixture makeGameInstall(const std::filesystem::path& root, const std::filesystem::path& appData,
                            const std::string& version = "2.0", const std::string& build = "18221413");

// Adds a player's own mod folder with a ModInfo.xml.
void addPersonalMod(const GameFixture& game, const std::string& folder);

// Every regular file under `dir` (relative path → content), for comparing
// folder trees byte for byte.
std::map<std::string, std::string> snapshotTree(const std::filesystem::path& dir);

}  // namespace cv::test
