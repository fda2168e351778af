#include "platform/lock.h"

#include "platform/windows/win.h"

namespace cv::platform {

GuardFile& GuardFile::operator=(GuardFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kInvalidHandle;
  }
  return *this;
}

void GuardFile::close() {
  if (handle_ != kInvalidHandle) {
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = kInvalidHandle;
  }
}

Result<GuardFile> openGuardFile(const fs::path& path) {
  // Read and write sharing lets a competitor open the file and then meet
  // the byte lock. A plain synchronous handle: LockFileEx completes at once.
  HANDLE h = CreateFileW(win::systemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::error("open", path));
  return GuardFile(static_cast<NativeHandle>(h));
}

Result<bool> tryLockFirstByte(const GuardFile& file, const fs::path& path) {
  // Byte-range locks belong to the handle: a second handle in this process
  // conflicts too, and closing the handle (or the process ending) releases it.
  OVERLAPPED at{};  // offset 0
  if (LockFileEx(static_cast<HANDLE>(file.native()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at)) {
    return true;
  }
  DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION) return false;
  return fail(win::error("lock", path, e));
}

Status createFileExclusive(const fs::path& path, std::string_view data, unsigned) {
  HANDLE h = CreateFileW(win::systemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::error("open", path));
  if (auto st = win::writeAll(h, data, path); !st) {
    CloseHandle(h);
    DeleteFileW(win::systemPath(path).c_str());
    return st;
  }
  if (!CloseHandle(h)) {
    DWORD e = GetLastError();
    DeleteFileW(win::systemPath(path).c_str());
    return fail(win::error("close", path, e));
  }
  return {};
}

}  // namespace cv::platform
