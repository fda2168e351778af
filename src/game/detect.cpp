/*
 * Finds the game folder by listing candidates in order of preference and taking the first that
 * holds a known executable. The saved folder comes first, then the one from the environment, then
 * each Steam root followed by the libraries it lists. Build, version and file time are looked up
 * only for the folder that wins.
 */
#include "game/detect.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "core/timefmt.h"
#include "game/paths_internal.h"
#include "platform/env.h"
#include "state/config.h"
#include "platform/utf8.h"

namespace cv {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSourcePreference = "saved preference";
constexpr const char* kSourceSteam = "Steam library";

// The executables that make a folder the game folder, preferred first: the
// native Linux build, then the Windows build (also what Proton installs).
#ifdef _WIN32
constexpr const char* kExecutables[] = {"7DaysToDie.exe"};
#else
constexpr const char* kExecutables[] = {"7DaysToDie.x86_64", "7DaysToDie.exe"};
#endif

struct Candidate {
  std::string path;
  std::string source;
};

struct FoundExecutable {
  std::string path;
  fs::file_time_type modified;
};

std::optional<FoundExecutable> findExecutable(const std::string& folder) {
  for (const char* name : kExecutables) {
    std::string file = joinFolderPath(folder, {name});
    const fs::path at = pathFromText(file);
    std::error_code ec;
    auto st = fs::status(at, ec);
    // status() follows symbolic links, so a linked executable counts, but a directory of that name
    // does not. Errors lead on to the next name instead of ending the detection.
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    auto modified = fs::last_write_time(at, ec);
    if (ec) continue;
    return FoundExecutable{file, modified};
  }
  return std::nullopt;
}

// The file clock may have an epoch of its own, so the time is converted before it is read as Unix
// time.
std::string utcSeconds(fs::file_time_type t) {
  auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
  // Every time of the system clock has a formatted form.
  return formatRFC3339(Time::fromSystem(sys)).value_or("");
}

}  // namespace

const Error& errGameNotDetected() {
  static const Error err("7 Days to Die was not detected. Set its installation folder below to continue");
  return err;
}

Result<GameInstall> detectGameInstall(std::string_view preferred) {
  std::vector<Candidate> candidates;
  if (!trimSpace(preferred).empty()) candidates.push_back({std::string(preferred), kSourcePreference});
  std::string fromEnv(trimSpace(platform::getEnvOr(kGameDirEnv)));
  if (!fromEnv.empty()) candidates.push_back({fromEnv, kGameDirEnv});

  // Every Steam root and library, for the candidates and for the logs that
  // Proton keeps inside each library.
  std::vector<std::string> libraries;
  std::set<std::string> libraryKeys;
  auto addLibrary = [&](const std::string& library) {
    candidates.push_back({joinFolderPath(library, {"steamapps", "common", "7 Days To Die"}), kSourceSteam});
    std::string cleaned = cleanFolderPath(library);
    // Candidates may repeat, since the search below skips duplicates; libraries may not, as each
    // adds log folders to be searched. A root that lists itself arrives here twice.
    if (libraryKeys.insert(detail::folderKey(cleaned)).second) libraries.push_back(cleaned);
  };
  for (const auto& root : systemSteamRoots()) {
    addLibrary(root);
    for (const auto& library : steamLibraryPaths(root)) addLibrary(library);
  }

  std::set<std::string> tried;
  for (const auto& c : candidates) {
    std::string cleaned = cleanFolderPath(c.path);
    // The first mention of a folder decides its source: one that is both saved and in a Steam
    // library is reported as the saved preference.
    if (!tried.insert(detail::folderKey(cleaned)).second) continue;
    auto exe = findExecutable(cleaned);
    if (!exe) continue;
    GameInstall g;
    g.path = cleaned;
    g.detectionSource = c.source;
    g.executablePath = exe->path;
    g.executableModified = utcSeconds(exe->modified);
    // Neither the build nor the version is required: when one is not found its text stays empty,
    // and the install is still returned.
    g.steamBuild = steamBuildID(cleaned);
    g.gameVersion = gameVersionFromLogs(gameLogFolders(libraries));
    g.modsPath = joinFolderPath(cleaned, {"Mods"});
    return g;
  }
  return fail(errGameNotDetected());
}

}  // namespace cv
