#include "activation/mutation.h"

#include <mutex>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"

namespace cv {

namespace {

std::mutex& hookMutex() {
  static std::mutex mu;
  return mu;
}

MutationHook& hookSlot() {
  static MutationHook hook;
  return hook;
}

Status ask(std::string_view op, const std::filesystem::path& path) {
  MutationHook hook;
  {
    std::lock_guard lock(hookMutex());
    hook = hookSlot();
  }
  if (!hook) return {};
  return hook(op, path);
}

}  // namespace

MutationHook setMutationHook(MutationHook hook) {
  std::lock_guard lock(hookMutex());
  MutationHook old = std::move(hookSlot());
  hookSlot() = std::move(hook);
  return old;
}

Error fsError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec) {
  return systemError(op, path.string(), ec.value());
}

namespace mutate {

Status makeDirs(const fs::path& path, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  if (auto st = ask("mkdir", path); !st) return st;
  return platform::makeDirs(path, mode);
}

Status makeDirExclusive(const fs::path& path, unsigned mode) {
  if (auto st = ask("mkdir", path); !st) return st;
  return platform::makeDirExclusive(path, mode);
}

Status rename(const fs::path& from, const fs::path& to) {
  if (auto st = ask("rename", from); !st) return st;
  return platform::renamePath(from, to);
}

Status removeFile(const fs::path& path) {
  if (auto st = ask("remove", path); !st) return st;
  return platform::removePath(path);
}

Status removeTree(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(fsError("lstat", path, ec));
  }
  if (status.type() == fs::file_type::not_found) return {};
  if (status.type() == fs::file_type::directory) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    if (ec) return fail(fsError("open", path, ec));
    for (const auto& child : children) {
      if (auto st = removeTree(child); !st) return st;
    }
  }
  if (auto st = ask("remove", path); !st) return st;
  auto st = platform::removePath(path);
  if (!st && isNotExist(st.error())) return {};
  return st;
}

Status copyFile(const fs::path& source, const fs::path& destination, unsigned mode) {
  auto in = platform::File::openRead(source);
  if (!in) return fail(in.error());
  if (auto st = ask("create", destination); !st) return st;
  auto out = platform::File::createExclusive(destination, mode);
  if (!out) return fail(out.error());
  std::vector<Error> errors;
  if (auto st = ask("copy", destination); !st) {
    errors.push_back(st.error());
  } else if (auto n = out->copyDataFrom(*in); !n) {
    errors.push_back(n.error());
  }
  if (auto st = out->close(); !st) errors.push_back(st.error());
  (void)in->close();
  if (errors.empty()) return {};
  if (errors.size() == 1) return fail(errors.front());
  return fail(Error::join(std::move(errors)));
}

Status flushFileSystem(const fs::path& path) {
  if (auto st = ask("flush", path); !st) return st;
  return platform::syncFileSystem(path);
}

Status writeJSONFile(const fs::path& path, const std::string& json) {
  if (auto st = ask("write", path); !st) return st;
  return writeJSONFileAtomic(path, json);
}

Status saveConfig(const fs::path& dataDir, const Config& config) {
  if (auto st = ask("save-config", dataDir / "config.json"); !st) return st;
  return cv::saveConfig(dataDir, config.apiUrl, config.gameDir, config.active);
}

}  // namespace mutate

}  // namespace cv
