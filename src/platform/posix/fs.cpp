/*
 * Changes and inspects the file system through paths: synced writes, renames, removal, folder
 * creation, flushing and type queries. Failures come back as errors naming the step and the path.
 * The functions keep no state, so durability depends on the caller's order: file content is synced
 * before it is renamed into place, and the folder afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/utf8.h"
#include "platform/fs.h"
#include "platform/posix/fd.h"

namespace cv::platform {

namespace {

Status writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", pathText(path), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Takes the descriptor out of f before closing, so the destructor does not close it again and a
// close error can be reported.
Status closeChecked(Fd& f, const fs::path& path) {
  int fd = f.release();
  if (::close(fd) != 0) return fail(systemError("close", pathText(path), errno));
  return {};
}

}  // namespace

// Replaces the content in place, so a reader may meet a partly written file. The sync covers the
// content; the name of a new file needs syncDir on its folder as well.
Status writeFileSynced(const fs::path& path, std::string_view data, unsigned mode) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (f.fd < 0) return fail(systemError("open", pathText(path), errno));
  if (auto st = writeAll(f.fd, data, path); !st) return st;
  if (::fsync(f.fd) != 0) return fail(systemError("sync", pathText(path), errno));
  return closeChecked(f, path);
}

// Replaces an existing file at the target in one step; both paths must be on the same file system.
Status renamePath(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return fail(systemError("rename", pathText(from) + " " + pathText(to), e));
  }
  return {};
}

Status removePath(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  // unlink refuses folders with EISDIR on Linux and EPERM elsewhere, so rmdir gets a try; it
  // removes only empty folders. ENOTDIR from it means the path was no folder, and then unlink's
  // own error is the one to report.
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) e = errno;
  }
  return fail(systemError("remove", pathText(path), e));
}

// Creates missing parents first by calling itself: for a/b/c with only a present, it makes a/b,
// then a/b/c. A link to a folder counts as a folder.
Status makeDirs(const fs::path& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", pathText(path), ENOTDIR));
  }
  fs::path parent = path.parent_path();
  // The root is its own parent, so without the comparison the recursion would not end there.
  if (!parent.empty() && parent != path) {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  // EEXIST is accepted because another process may have created the folder since the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(systemError("mkdir", pathText(path), errno));
  }
  return {};
}

// Flushes the whole file system holding the path, which can replace many single syncs but also
// waits for other programs' data.
Status syncFileSystem(const fs::path& anyPath) {
  Fd f(::open(anyPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return fail(systemError("open", pathText(anyPath), errno));
#ifdef __linux__
  if (::syncfs(f.fd) != 0) return fail(systemError("sync", pathText(anyPath), errno));
#else
  ::sync();
#endif
  return closeChecked(f, anyPath);
}

// Unlike makeDirs, an existing path is an error, so success means this call created the folder.
Status makeDirExclusive(const fs::path& path, unsigned mode) {
  if (::mkdir(path.c_str(), mode) != 0) return fail(systemError("mkdir", pathText(path), errno));
  return {};
}

Status syncDir(const fs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.fd < 0) return fail(systemError("open", pathText(path), errno));
  // Some file systems cannot sync a folder and answer EINVAL, which is let through.
  if (::fsync(f.fd) != 0 && errno != EINVAL) return fail(systemError("sync", pathText(path), errno));
  return {};
}

Result<fs::file_type> entryType(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  // Tested before ec, because a missing entry is an answer here and not a failure.
  if (status.type() == fs::file_type::not_found) return fs::file_type::not_found;
  if (ec) return fail(systemError("lstat", pathText(path), ec));
  return status.type();
}

// Follows links, so a link with a missing target gives not_found, where entryType gives symlink.
Result<fs::file_type> targetType(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return fs::file_type::not_found;
  if (ec) return fail(systemError("stat", pathText(path), ec));
  return status.type();
}

Result<std::vector<FolderEntry>> listFolder(const fs::path& path) {
  std::vector<FolderEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    auto status = it->symlink_status(ec);
    if (ec) return fail(systemError("lstat", pathText(it->path()), ec));
    out.push_back({it->path().filename(), status.type()});
  }
  // Catches both a folder that could not be opened and a step that failed midway, since either one
  // ends the loop; a partial list is not returned.
  if (ec) return fail(systemError("open", pathText(path), ec));
  return out;
}

}  // namespace cv::platform
