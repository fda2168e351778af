// Every change that the mod switch and its recovery make to the file system
// passes through a `Mutator`. Before each change the operation's hook is
// asked for permission, so tests can make the k-th change fail, or stop the
// process there, and prove that every interruption is undone or finished.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/seams.h"
#include "state/active_state.h"
#include "state/config.h"

namespace cv {

// Makes the changes; `hook` (empty: none) is asked before each one.
class Mutator {
 public:
  explicit Mutator(MutationHook hook = {});

  // Creates the folder and its missing parents.
  Status makeDirs(const std::filesystem::path& dir, unsigned mode) const;
  // Creates one folder that must not exist yet.
  Status makeDirExclusive(const std::filesystem::path& dir, unsigned mode) const;
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Deletes one file or empty folder; a missing one is reported as not-found.
  Status removeFile(const std::filesystem::path& file) const;
  // Deletes a file or a folder with all its content, one entry at a time,
  // without following symbolic links; a missing path is no error.
  Status removeTree(const std::filesystem::path& tree) const;
  // Copies the content of `source` into the new file `destination` (created
  // exclusively with `mode`).
  Status copyFile(const std::filesystem::path& source, const std::filesystem::path& destination, unsigned mode) const;
  // Flushes the file system that holds `where` to stable storage.
  Status flushFileSystem(const std::filesystem::path& where) const;
  // Writes an already encoded JSON record with the atomic writer.
  Status writeJSONFile(const std::filesystem::path& file, const std::string& json) const;
  // Saves the configuration with `active` replaced; `config` changes only
  // when the save succeeded.
  Status saveActive(const std::filesystem::path& dataDir, Config& config,
                    const std::optional<ActiveState>& active) const;

  template <class T>
  Status writeJSON(const std::filesystem::path& file, const T& record) const {
    return writeJSONFile(file, json::encode(record, true));
  }

 private:
  Status ask(std::string_view op, const std::filesystem::path& where) const;
  MutationHook hook_;
};

}  // namespace cv
