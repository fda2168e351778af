// Detection of the game installation: folder, Steam build, game version.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "platform/registry.h"

namespace cv {

struct GameInstall {
  std::string path;
  std::string detectionSource;
  std::string executablePath;
  std::string executableModified;
  std::string steamBuild;
  std::string gameVersion;
  std::string modsPath;

  static constexpr auto jsonFields() {
    using json::field;
    using G = GameInstall;
    return std::make_tuple(field("path", &G::path), field("detectionSource", &G::detectionSource),
                           field("executablePath", &G::executablePath),
                           field("executableModifiedUtc", &G::executableModified),
                           field("steamBuild", &G::steamBuild, json::OmitEmpty),
                           field("gameVersion", &G::gameVersion, json::OmitEmpty), field("modsPath", &G::modsPath));
  }
};

// "7 Days to Die was not detected. Set its installation folder below to
// continue", compared by identity.
const Error& errGameNotDetected();

// The installation found from the preferred folder (blank: none), the
// environment and the Steam libraries, or errGameNotDetected().
Result<GameInstall> detectGameInstall(std::string_view preferred);

// The Steam installation folders to search, in order, without duplicates.
std::vector<std::string> systemSteamRoots();

// Reads one text value of the settings store: hive, subkey, value name.
using SteamRegistryReader =
    std::function<std::optional<std::string>(platform::RegistryHive, std::string_view, std::string_view)>;

// The Steam folders named in the settings store, read through `read`.
std::vector<std::string> steamRegistryRoots(const SteamRegistryReader& read);
// The reader used by the program: trimmed text, expandable texts expanded.
std::optional<std::string> readSteamRegistryString(platform::RegistryHive hive, std::string_view subkey,
                                                   std::string_view name);
// Replaces every %NAME% whose variable is defined by its value.
std::string expandWindowsEnvironment(std::string_view text);
// Unquoted, trimmed and cleaned folders without duplicates (letter case is
// ignored where the file system ignores it), blanks and "." dropped.
std::vector<std::string> uniqueSteamRoots(const std::vector<std::string>& roots);

// The library folders that `steamapps/libraryfolders.vdf` of a Steam root lists.
std::vector<std::string> steamLibraryPaths(std::string_view steamRoot);
// The build of the game folder's Steam manifest, or "".
std::string steamBuildID(std::string_view gameDir);

// The game's compatibility version from its newest logs, or "".
std::string installedGameVersion();
// The folders searched for game logs, given the Steam libraries (each root
// and the libraries it lists) whose Proton prefixes may hold logs.
std::vector<std::string> gameLogFolders(const std::vector<std::string>& steamLibraries);
// The version found in the 12 newest logs of `folders`, or "".
std::string gameVersionFromLogs(const std::vector<std::string>& folders);

// A path cleaned with the platform's separator: duplicate separators, "."
// and ".." elements resolved lexically, no trailing separator ("." when empty).
std::string cleanFolderPath(std::string_view path);
// `base` joined with `elements` by the platform's separator, cleaned.
std::string joinFolderPath(std::string_view base, std::initializer_list<std::string_view> elements);

}  // namespace cv
