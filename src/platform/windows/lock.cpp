#include "platform/lock.h"

#include <utility>

#include "platform/windows/win.h"

namespace cv::platform {

void GuardFile::close() {
  if (handle_ != kInvalidHandle) CloseHandle(static_cast<HANDLE>(std::exchange(handle_, kInvalidHandle)));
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

}  // namespace cv::platform
