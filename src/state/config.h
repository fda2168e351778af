// The data folder, config.json and the atomic JSON writer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "state/active_state.h"
#include "state/program_version.h"

namespace cv {

// The built-in default service origin.
inline constexpr const char* kDefaultServiceOrigin = "https://cindervale.example";
// The environment variable that names a game folder.
inline constexpr const char* kGameDirEnv = "CV_PLAYER_GAME_DIR";

struct Config {
  std::string apiUrl;
  std::string gameDir;
  std::optional<ActiveState> active;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("apiUrl", &Config::apiUrl), field("gameDir", &Config::gameDir),
                           field("active", &Config::active, json::OmitEmpty));
  }
};

// LOCALAPPDATA, else APPDATA, else $XDG_DATA_HOME, else $HOME/.local/share,
// joined with "CindervalePlayer"; "LOCALAPPDATA is not available" without any.
Result<std::filesystem::path> dataRoot();

Result<Config> loadConfig(const std::filesystem::path& dataDir);
Status saveConfig(const std::filesystem::path& dataDir, const std::string& apiUrl, const std::string& gameDir,
                  const std::optional<ActiveState>& active);

// Writes `json` (already encoded) so that `path` is replaced whole: through
// path + ".partial", flushed, renamed, folder flushed.
Status writeJSONFileAtomic(const std::filesystem::path& path, const std::string& json);

template <class T>
Status writeJSONAtomic(const std::filesystem::path& path, const T& record) {
  return writeJSONFileAtomic(path, json::encode(record, true));
}

}  // namespace cv
