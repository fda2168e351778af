/*
 * Puts each change to the hook first and passes an agreed one on to the platform layer, the atomic
 * JSON writer or the configuration writer. A refusal comes back as the method's own error, before
 * that step has touched the disk. Larger jobs ask more than once: removing a tree asks per entry,
 * and copying a file asks once to create it and once to fill it.
 */
#include "activation/mutation.h"

#include <vector>

#include "platform/file.h"
#include "platform/fs.h"

namespace cv {

namespace fs = std::filesystem;

Mutator::Mutator(MutationHook hook) : hook_(std::move(hook)) {}

Status Mutator::ask(std::string_view op, const std::filesystem::path& path) const {
  if (!hook_) return {};
  return hook_(op, path);
}

// A folder that already exists returns before the hook is asked, so it does not count as a change.
// A failed type lookup is not reported here; the creation below then decides the result.
Status Mutator::makeDirs(const fs::path& path, unsigned mode) const {
  if (auto type = platform::entryType(path); type && *type == fs::file_type::directory) return {};
  if (auto st = ask("mkdir", path); !st) return st;
  return platform::makeDirs(path, mode);
}

Status Mutator::makeDirExclusive(const fs::path& path, unsigned mode) const {
  if (auto st = ask("mkdir", path); !st) return st;
  return platform::makeDirExclusive(path, mode);
}

Status Mutator::rename(const fs::path& from, const fs::path& to) const {
  if (auto st = ask("rename", from); !st) return st;
  return platform::renamePath(from, to);
}

Status Mutator::removeFile(const fs::path& path) const {
  if (auto st = ask("remove", path); !st) return st;
  return platform::removePath(path);
}

Status Mutator::removeTree(const fs::path& path) const {
  auto type = platform::entryType(path);
  if (!type) return fail(type.error());
  if (*type == fs::file_type::not_found) return {};
  if (*type == fs::file_type::directory) {
    auto children = platform::listFolder(path);
    if (!children) return fail(children.error());
    for (const auto& child : *children) {
      // Children go first because a folder must be empty to be removed. The first failure stops
      // the walk with the remaining entries still in place.
      if (auto st = removeTree(path / child.name); !st) return st;
    }
  }
  if (auto st = ask("remove", path); !st) return st;
  auto st = platform::removePath(path);
  // The entry may vanish between the lookup and the removal, which is the wanted end state.
  if (!st && isNotExist(st.error())) return {};
  return st;
}

Status Mutator::copyFile(const fs::path& source, const fs::path& destination, unsigned mode) const {
  auto in = platform::File::openRead(source);
  if (!in) return fail(in.error());
  if (auto st = ask("create", destination); !st) return st;
  auto out = platform::File::createExclusive(destination, mode);
  if (!out) return fail(out.error());
  // From here the new file exists, so errors are collected and the file is closed on every path.
  std::vector<Error> errors;
  if (auto st = ask("copy", destination); !st) {
    errors.push_back(st.error());
  } else if (auto n = out->copyDataFrom(*in); !n) {
    errors.push_back(n.error());
  } else if constexpr (!platform::kFlushesWholeFileSystem) {
    // The flush before the switch commits cannot reach this file later.
    if (auto st = out->syncData(); !st) errors.push_back(st.error());
  }
  if (auto st = out->close(); !st) errors.push_back(st.error());
  (void)in->close();
  if (errors.empty()) return {};
  return fail(Error::join(std::move(errors)));
}

Status Mutator::flushFileSystem(const fs::path& path) const {
  if (auto st = ask("flush", path); !st) return st;
  return platform::syncFileSystem(path);
}

Status Mutator::writeJSONFile(const fs::path& path, const std::string& json) const {
  if (auto st = ask("write", path); !st) return st;
  return writeJSONFileAtomic(path, json);
}

Status Mutator::saveActive(const fs::path& dataDir, Config& config, const std::optional<ActiveState>& active) const {
  if (auto st = ask("save-config", dataDir / "config.json"); !st) return st;
  if (auto st = cv::saveConfig(dataDir, config.apiUrl, config.gameDir, active); !st) return st;
  config.active = active;
  return {};
}

}  // namespace cv
