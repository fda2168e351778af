#include "platform/fs.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/utf8.h"
#include "platform/windows/win.h"

namespace cv::platform {

Status writeFileSynced(const fs::path& path, std::string_view data, unsigned) {
  win::Handle f(win::openFile(path, GENERIC_WRITE, CREATE_ALWAYS));
  if (!f) return fail(win::error("open", path));
  if (auto st = win::writeAll(f.get(), data, path); !st) return st;
  if (!FlushFileBuffers(f.get())) return fail(win::error("sync", path));
  if (!CloseHandle(f.release())) return fail(win::error("close", path));
  return {};
}

namespace {

// FILE_RENAME_INFO as FileRenameInfoEx takes it (Windows 10 1607 and later):
// flags instead of ReplaceIfExists. Spelled out here, since not every SDK
// declares the flags.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
struct RenameInfoEx {
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;  // in bytes
  WCHAR fileName[1];
};

// The full path of `p` as the rename information names its target.
std::wstring fullSystemPath(const fs::path& p) {
  std::wstring path = win::systemPath(p);
  if (path.starts_with(L"\\\\?\\")) return path;
  return win::fullPathName(path).value_or(path);
}

// rename(2) on Windows: the name moves even while another process holds the
// target open (a reader of the old file keeps reading it), which
// MoveFileExW refuses with a sharing violation. Returns ERROR_SUCCESS, or
// the error; ERROR_NOT_SUPPORTED or ERROR_INVALID_PARAMETER when the system
// or the file system lacks POSIX semantics.
DWORD renameByHandle(const fs::path& from, const fs::path& to) {
  // DELETE is the right that renaming needs; the flags open a folder, and a
  // link itself rather than its target, as rename(2) does.
  win::Handle h(win::openFile(from, DELETE | SYNCHRONIZE, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h) return GetLastError();
  const std::wstring target = fullSystemPath(to);
  const size_t nameBytes = target.size() * sizeof(WCHAR);
  if (nameBytes > MAXDWORD - sizeof(RenameInfoEx)) return ERROR_FILENAME_EXCED_RANGE;
  std::vector<std::byte> buffer(sizeof(RenameInfoEx) + nameBytes);
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->rootDirectory = nullptr;
  info->fileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->fileName, target.data(), nameBytes);
  if (!SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()))) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

}  // namespace

Status renamePath(const fs::path& from, const fs::path& to) {
  const auto failed = [&](DWORD e) {
    return fail(windowsError("rename", pathText(from) + " " + pathText(to), static_cast<int>(e), win::errorText(e)));
  };
  DWORD e = renameByHandle(from, to);
  if (e == ERROR_SUCCESS) {
    // The new name on disk before the call returns, as the write-through
    // move below gives it: a flushed file and its name reach storage in order.
    if (auto st = syncDir(to.parent_path().empty() ? fs::path(L".") : to.parent_path()); !st) return st;
    return {};
  }
  // Older systems and file systems without POSIX semantics (FAT, some
  // network shares) refuse the request itself.
  if (e != ERROR_NOT_SUPPORTED && e != ERROR_INVALID_PARAMETER && e != ERROR_INVALID_FUNCTION) return failed(e);
  // Write-through: the move is on disk when the call returns.
  if (!MoveFileExW(win::systemPath(from).c_str(), win::systemPath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failed(GetLastError());
  }
  return {};
}

Status removePath(const fs::path& path) {
  DWORD attrs = GetFileAttributesW(win::systemPath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(win::error("remove", path));
  // A folder, a link to a folder or a junction goes with RemoveDirectoryW
  // (which removes the link, never its target).
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    if (!RemoveDirectoryW(win::systemPath(path).c_str())) return fail(win::error("remove", path));
    return {};
  }
  if (DeleteFileW(win::systemPath(path).c_str())) return {};
  DWORD e = GetLastError();
  // unlink(2) ignores the file's own permissions; so does this.
  if (e == ERROR_ACCESS_DENIED && (attrs & FILE_ATTRIBUTE_READONLY)) {
    if (SetFileAttributesW(win::systemPath(path).c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
      if (DeleteFileW(win::systemPath(path).c_str())) return {};
      e = GetLastError();
      SetFileAttributesW(win::systemPath(path).c_str(), attrs);
    }
  }
  return fail(win::error("remove", path, e));
}

Status makeDirs(const fs::path& path, unsigned mode) {
  if (path.empty()) return {};
  DWORD attrs = GetFileAttributesW(win::systemPath(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(systemError("mkdir", pathText(path), ENOTDIR));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (!CreateDirectoryW(win::systemPath(path).c_str(), nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS) {
      DWORD now = GetFileAttributesW(win::systemPath(path).c_str());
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
  if (!CreateDirectoryW(win::systemPath(path).c_str(), nullptr)) return fail(win::error("mkdir", path));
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

namespace {

fs::file_type typeOf(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return fs::file_type::symlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return fs::file_type::directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return fs::file_type::character;
  return fs::file_type::regular;
}

bool isNotFound(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME || e == ERROR_BAD_NETPATH ||
         e == ERROR_BAD_NET_NAME;
}

}  // namespace

Result<fs::file_type> entryType(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::systemPath(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD e = GetLastError();
    if (isNotFound(e)) return fs::file_type::not_found;
    return fail(win::error("lstat", path, e));
  }
  return typeOf(data.dwFileAttributes);
}

Result<fs::file_type> targetType(const fs::path& path) {
  auto type = entryType(path);
  if (!type || *type != fs::file_type::symlink) return type;
  // A link or junction: the attributes of what it leads to, through a handle
  // opened on the target (folders need the backup flag).
  win::Handle h(win::openFile(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!h) {
    DWORD e = GetLastError();
    if (isNotFound(e)) return fs::file_type::not_found;
    return fail(win::error("stat", path, e));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return fail(win::error("stat", path));
  return typeOf(info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
}

Result<std::vector<FolderEntry>> listFolder(const fs::path& path) {
  std::wstring pattern = win::systemPath(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return fail(win::error("open", path));
  std::vector<FolderEntry> out;
  DWORD e = ERROR_NO_MORE_FILES;
  do {
    std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    out.push_back({fs::path(std::wstring(name)), typeOf(found.dwFileAttributes)});
  } while (FindNextFileW(h, &found) || (e = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return fail(win::error("read", path, e));
  return out;
}

}  // namespace cv::platform
