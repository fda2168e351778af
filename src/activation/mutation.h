// Every change that the mod switch and its recovery make to the file system
// passes through these functions. Before each change a replaceable hook is
// asked for permission, so tests can make the k-th change fail, or stop the
// process there, and prove that every interruption is undone or finished.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "state/active_state.h"
#include "state/config.h"

namespace cv {

// Called before each change with the kind of change ("mkdir", "rename",
// "remove", "write", "create", "copy", "flush", "save-config") and the path it
// touches. An error stops the change and is returned as its result.
using MutationHook = std::function<Status(std::string_view op, const std::filesystem::path& path)>;

// Installs `hook` (empty: none) and returns the previous one.
MutationHook setMutationHook(MutationHook hook);

namespace mutate {

namespace fs = std::filesystem;

// Creates the folder and its missing parents.
Status makeDirs(const fs::path& path, unsigned mode);
// Creates one folder that must not exist yet.
Status makeDirExclusive(const fs::path& path, unsigned mode);
Status rename(const fs::path& from, const fs::path& to);
// Deletes one file or empty folder; a missing one is reported as not-found.
Status removeFile(const fs::path& path);
// Deletes a file or a folder with all its content, one entry at a time,
// without following symbolic links; a missing path is no error.
Status removeTree(const fs::path& path);
// Copies the content of `source` into the new file `destination` (created
// exclusively with `mode`).
Status copyFile(const fs::path& source, const fs::path& destination, unsigned mode);
// Flushes the file system that holds `path` to stable storage.
Status flushFileSystem(const fs::path& path);
// Writes an already encoded JSON record with the atomic writer.
Status writeJSONFile(const fs::path& path, const std::string& json);
// Saves the configuration.
Status saveConfig(const fs::path& dataDir, const Config& config);

template <class T>
Status writeJSON(const fs::path& path, const T& record) {
  return writeJSONFile(path, json::encode(record, true));
}

}  // namespace mutate

// Converts a std::filesystem error into the system error of `op` on `path`.
Error fsError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec);

}  // namespace cv
