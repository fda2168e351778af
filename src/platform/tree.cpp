// Whole-tree operations built on the per-system calls of fs.h.
#include "platform/fs.h"

namespace cv::platform {

// Works depth first, because a folder must be empty before it can be removed. The first failure
// stops the walk, and what was removed by then stays removed.
Status removeTree(const fs::path& path) {
  auto type = entryType(path);
  if (!type) return fail(type.error());
  if (*type == fs::file_type::not_found) return {};
  if (*type == fs::file_type::directory) {
    auto children = listFolder(path);
    if (!children) return fail(children.error());
    for (const auto& child : *children) {
      if (auto st = removeTree(path / child.name); !st) return st;
    }
  }
  auto st = removePath(path);
  // An entry that vanished since the type check counts as removed.
  if (!st && isNotExist(st.error())) return {};
  return st;
}

}  // namespace cv::platform
