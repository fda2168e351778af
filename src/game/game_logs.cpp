// The game version from the newest game logs of this user.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/utf8.h"
#include "core/text.h"
#include "game/detect.h"
#include "platform/env.h"
#include "platform/files.h"

namespace cv {

namespace {

namespace fs = std::filesystem;

// Together with the prefix below this bounds the work: at most 12 files of 4 MiB, or 48 MiB, are
// searched.
constexpr size_t kNewestLogs = 12;
// A version line further into a log than this is not found.
constexpr size_t kLogPrefixBytes = size_t{4} * 1024 * 1024;

const RE2& versionPattern() {
  // Letter case, the "v" and the third number are optional: "Compatibility Version: V 1.2.3"
  // captures "1.2.3", and "compatibility version: 1.4" captures "1.4". Compiled once, on the first
  // call.
  static const RE2 re(R"re((?i)compatibility\s+version:\s*v?\s*([0-9]+\.[0-9]+(?:\.[0-9]+)?))re");
  return re;
}

struct LogFile {
  fs::path path;
  fs::file_time_type at;
};

// Appends to `out`, so one list collects the logs of several folders. A folder that is missing or
// unreadable adds nothing, which is normal, as the callers pass likely places without checking
// them. Subfolders are not entered.
void listLogs(const std::string& folder, std::vector<LogFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(pathFromText(folder), ec);
  if (ec) return;
  // increment(ec) does not throw; after a failure the listing ends and the entries gathered so far
  // are kept.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    // The entry itself: a symbolic link is neither followed here nor read
    // later.
    std::error_code typeErr;
    if (entry.symlink_status(typeErr).type() == fs::file_type::directory) continue;
    std::string name = toLowerASCII(pathText(entry.path().filename()));
    // Either word may stand anywhere in the name, so "Player.log" and "output_log.txt" both pass.
    if (name.find("log") == std::string::npos && name.find("output") == std::string::npos) continue;
    auto at = platform::modifiedTimeNoFollow(entry.path());
    // Without a time the file cannot be ranked among the newest, so it is left out.
    if (!at) continue;
    out.push_back({entry.path(), *at});
  }
}

}  // namespace

std::vector<std::string> gameLogFolders(const std::vector<std::string>& steamLibraries) {
  std::vector<std::string> folders;
  std::string appData = platform::getEnvOr("APPDATA");
  std::string profile = platform::getEnvOr("USERPROFILE");
  if (!trimSpace(appData).empty()) folders.push_back(joinFolderPath(appData, {"7DaysToDie", "logs"}));
  if (!trimSpace(profile).empty()) {
    folders.push_back(joinFolderPath(profile, {"AppData", "Roaming", "7DaysToDie", "logs"}));
    folders.push_back(joinFolderPath(profile, {"AppData", "LocalLow", "The Fun Pimps", "7 Days To Die"}));
  }
#ifndef _WIN32
  // The native Linux client and Unity's per-user player folder.
  std::string home = platform::getEnvOr("HOME");
  std::string dataHome = platform::getEnvOr("XDG_DATA_HOME");
  // An unset or empty XDG_DATA_HOME means ~/.local/share by the XDG convention.
  if (dataHome.empty() && !home.empty()) dataHome = joinFolderPath(home, {".local", "share"});
  if (!dataHome.empty()) folders.push_back(joinFolderPath(dataHome, {"7DaysToDie", "logs"}));
  if (!home.empty()) {
    folders.push_back(joinFolderPath(home, {".config", "unity3d", "The Fun Pimps", "7 Days To Die"}));
  }
  // The Windows build run through Proton writes into its prefix of the game's app.
  for (const auto& library : steamLibraries) {
    // The Windows user folder inside the prefix; the two folders added below it match those looked
    // up under USERPROFILE above.
    std::string user = joinFolderPath(
        library, {"steamapps", "compatdata", "251570", "pfx", "drive_c", "users", "steamuser", "AppData"});
    folders.push_back(joinFolderPath(user, {"Roaming", "7DaysToDie", "logs"}));
    folders.push_back(joinFolderPath(user, {"LocalLow", "The Fun Pimps", "7 Days To Die"}));
  }
#else
  (void)steamLibraries;
#endif
  return folders;
}

std::string gameVersionFromLogs(const std::vector<std::string>& folders) {
  std::vector<LogFile> logs;
  for (const auto& folder : folders) listLogs(folder, logs);
  size_t keep = std::min(logs.size(), kNewestLogs);
  // Only the first `keep` places are put in order, newest first, and the unsorted remainder is cut
  // off: of 20 logs, 12 stay.
  std::partial_sort(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(keep), logs.end(),
                    [](const LogFile& a, const LogFile& b) { return a.at > b.at; });
  logs.resize(keep);

  const RE2& re = versionPattern();
  std::string bytes;  // one buffer for every log
  for (const auto& log : logs) {
    if (!platform::readRegularFilePrefixInto(log.path, kLogPrefixBytes, bytes, platform::FinalLink::refuse)) continue;
    std::string version;
    // The newest log with a match decides, so an older log counts only when the newer ones name no
    // version or cannot be read. Within one log the earliest match is taken.
    if (RE2::PartialMatch(bytes, re, &version) && !version.empty()) return version;
  }
  return "";
}

std::string installedGameVersion() {
  std::vector<std::string> libraries;
#ifndef _WIN32
  // On Windows the list stays empty, because gameLogFolders() does not use it there.
  for (const auto& root : systemSteamRoots()) {
    libraries.push_back(root);
    for (auto& lib : steamLibraryPaths(root)) libraries.push_back(cleanFolderPath(lib));
  }
#endif
  return gameVersionFromLogs(gameLogFolders(libraries));
}

}  // namespace cv
