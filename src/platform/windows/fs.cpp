#include "platform/fs.h"

#include <cerrno>

#include "platform/utf8.h"
#include "platform/windows/win.h"

namespace cv::platform {

namespace {

Status closeChecked(win::Handle& f, const fs::path& path) {
  if (!CloseHandle(f.release())) return fail(win::error("close", path));
  return {};
}

}  // namespace

Result<std::string> readFile(const fs::path& path, int64_t maxBytes) {
  win::Handle f(win::openFile(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
  if (!f) return fail(win::error("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      return fail(win::error("read", path, e));
    }
    if (n == 0) break;
    if (static_cast<int64_t>(out.size()) + n > maxBytes) {
      return failf("{}: file exceeds {} bytes", pathText(path), maxBytes);
    }
    out.append(buf, n);
  }
  return out;
}

Status writeFileSynced(const fs::path& path, std::string_view data, unsigned) {
  win::Handle f(win::openFile(path, GENERIC_WRITE, CREATE_ALWAYS));
  if (!f) return fail(win::error("open", path));
  if (auto st = win::writeAll(f.get(), data, path); !st) return st;
  if (!FlushFileBuffers(f.get())) return fail(win::error("sync", path));
  return closeChecked(f, path);
}

Status createExclusive(const fs::path& path, std::string_view data, unsigned) {
  win::Handle f(win::openFile(path, GENERIC_WRITE, CREATE_NEW));
  if (!f) return fail(win::error("open", path));
  if (auto st = win::writeAll(f.get(), data, path); !st) return st;
  return closeChecked(f, path);
}

Status renamePath(const fs::path& from, const fs::path& to) {
  // Write-through: the move is on disk when the call returns, so a flushed
  // file and its new name reach storage in order.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(windowsError("rename", pathText(from) + " " + pathText(to), static_cast<int>(GetLastError()),
                             win::errorText(GetLastError())));
  }
  return {};
}

Status removePath(const fs::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(win::error("remove", path));
  // A folder, a link to a folder or a junction goes with RemoveDirectoryW
  // (which removes the link, never its target).
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    if (!RemoveDirectoryW(path.c_str())) return fail(win::error("remove", path));
    return {};
  }
  if (DeleteFileW(path.c_str())) return {};
  DWORD e = GetLastError();
  // unlink(2) ignores the file's own permissions; so does this.
  if (e == ERROR_ACCESS_DENIED && (attrs & FILE_ATTRIBUTE_READONLY)) {
    if (SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
      if (DeleteFileW(path.c_str())) return {};
      e = GetLastError();
      SetFileAttributesW(path.c_str(), attrs);
    }
  }
  return fail(win::error("remove", path, e));
}

Status makeDirs(const fs::path& path, unsigned mode) {
  if (path.empty()) return {};
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(systemError("mkdir", pathText(path), ENOTDIR));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (!CreateDirectoryW(path.c_str(), nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS) {
      DWORD now = GetFileAttributesW(path.c_str());
      if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return fail(win::error("mkdir", path, e));
  }
  return {};
}

Status syncFileSystem(const fs::path& anyPath) {
  // Windows cannot flush one file system without administrator rights. The
  // callers that need everything on disk flush each file they wrote
  // (kFlushesWholeFileSystem is false) and renames write through; what is
  // left is the folder's own entries.
  return syncDir(anyPath);
}

Status makeDirExclusive(const fs::path& path, unsigned) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) return fail(win::error("mkdir", path));
  return {};
}

Status syncDir(const fs::path& path) {
  win::Handle f(win::openFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!f) {
    DWORD e = GetLastError();
    // Folders that cannot be opened for writing are flushed by the system.
    if (e == ERROR_ACCESS_DENIED) return {};
    return fail(win::error("open", path, e));
  }
  if (!FlushFileBuffers(f.get())) {
    DWORD e = GetLastError();
    if (e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_FUNCTION || e == ERROR_INVALID_HANDLE) return {};
    return fail(win::error("sync", path, e));
  }
  return {};
}

}  // namespace cv::platform
