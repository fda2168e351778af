/*
 * Finds the per-user data folder and keeps the settings there as JSON. Loading creates the folder,
 * decodes the file if it exists and then fills empty fields with defaults. Saving encodes a
 * complete record and passes it to the writer, which flushes the new content into a sibling file
 * before renaming it over the target.
 */
#include "state/config.h"

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace cv {

namespace fs = std::filesystem;

Result<fs::path> dataRoot() {
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME"}) {
    std::string v = platform::getEnvOr(name);
    if (!v.empty()) return pathFromText(v) / "CindervalePlayer";
  }
  std::string home = platform::getEnvOr("HOME");
  if (!home.empty()) return pathFromText(home) / ".local" / "share" / "CindervalePlayer";
  return fail("LOCALAPPDATA is not available");
}

Result<Config> loadConfig(const fs::path& dataDir) {
  if (auto st = platform::makeDirs(dataDir, 0755); !st) return fail(st.error());
  auto text = platform::readFile(dataDir / "config.json");
  if (!text && !isNotExist(text.error())) return fail(text.error());
  // Without the file every default applies.
  Config c;
  if (text) {
    if (auto st = json::decodeWhole(*text, c); !st) return fail(st.error().wrap("read local config"));
  }
  // Defaults go in after decoding, so an empty string in the file counts as missing, and a saved
  // game folder wins over the environment variable.
  if (c.apiUrl.empty()) c.apiUrl = kDefaultServiceOrigin;
  if (c.gameDir.empty()) c.gameDir = platform::getEnvOr(kGameDirEnv);
  return c;
}

// Replaces the whole record: a caller that passes no `active` drops the saved activation.
Status saveConfig(const fs::path& dataDir, const std::string& apiUrl, const std::string& gameDir,
                  const std::optional<ActiveState>& active) {
  Config c{apiUrl, gameDir, active};
  return writeJSONAtomic(dataDir / "config.json", c);
}

Status writeJSONFileAtomic(const fs::path& path, const std::string& json) {
  fs::path dir = path.parent_path();
  if (auto st = platform::makeDirs(dir, 0755); !st) return st;
  fs::path partial = path;
  partial += ".partial";
  if (auto st = platform::writeFileSynced(partial, json, 0600); !st) return st;
  if (auto st = platform::renamePath(partial, path); !st) {
    // The move was refused: remove the old file and move again.
    if (auto rm = platform::removePath(path); !rm && !isNotExist(rm.error())) return rm;
    if (auto again = platform::renamePath(partial, path); !again) return again;
  }
  // Make the rename itself durable.
  return platform::syncDir(dir.empty() ? fs::path(".") : dir);
}

}  // namespace cv
