// The player's view of the local machine: the folders of the game's Mods
// folder with their ModInfo.xml details, and the launcher status built from
// the configuration, the detected installation and that list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "game/detect.h"
#include "state/active_state.h"

namespace cv {

// One folder of the game's Mods folder. A folder is managed when the active
// set names it; every other folder is the player's own and only shown.
struct LocalMod {
  std::string folder;
  std::string name;
  std::string version;
  std::string author;
  bool managed = false;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::make_tuple(field("folder", &LocalMod::folder), field("name", &LocalMod::name),
                           field("version", &LocalMod::version, OmitEmpty),
                           field("author", &LocalMod::author, OmitEmpty), field("managed", &LocalMod::managed));
  }
};

struct LauncherStatus {
  std::string launcherVersion;
  std::string apiUrl;
  std::string configuredGameDir;
  std::optional<GameInstall> game;
  std::string gameError;
  std::vector<LocalMod> mods;
  int managedModCount = 0;
  int personalModCount = 0;
  std::optional<ActiveState> active;
  std::string scannedAt;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using L = LauncherStatus;
    return std::make_tuple(field("launcherVersion", &L::launcherVersion), field("apiUrl", &L::apiUrl),
                           field("configuredGameDir", &L::configuredGameDir), field("game", &L::game, OmitEmpty),
                           field("gameError", &L::gameError, OmitEmpty), field("mods", &L::mods),
                           field("managedModCount", &L::managedModCount),
                           field("personalModCount", &L::personalModCount), field("active", &L::active, OmitEmpty),
                           field("scannedAtUtc", &L::scannedAt));
  }
};

// What a ModInfo.xml says about its mod; each part may be empty.
struct ModInfo {
  std::string name;
  std::string version;
  std::string author;
  bool operator==(const ModInfo&) const = default;
};

// Reads the name, version and author of one ModInfo.xml. Elements count at
// any depth; an element's value is its first attribute named "value" (local
// name, any letter case), trimmed; a later non-empty value overrides an
// earlier one. Reading stops quietly at malformed XML or a declared encoding
// other than UTF-8, keeping what was found before. Never fails: a missing or
// unreadable file gives three empty texts.
ModInfo readModInfo(const std::filesystem::path& file);

// The folders of `gameDir`/Mods sorted by lower-cased name; managed marks the
// exact names listed in `active`. A missing Mods folder is an empty list;
// any other listing failure is an error.
Result<std::vector<LocalMod>> scanLocalMods(const std::filesystem::path& gameDir,
                                            const std::optional<ActiveState>& active);

// The status of this launcher for the data folder and the service origin in
// use. Only a configuration that cannot be loaded fails; every other problem
// is reported inside the record.
Result<LauncherStatus> buildLauncherStatus(const std::filesystem::path& dataDir, std::string_view api);

}  // namespace cv
