/*
 * Asks Windows for the free space open to the caller and returns it as a signed count.
 */
#include "platform/disk.h"

#include <cerrno>
#include <limits>

#include "platform/utf8.h"
#include "platform/windows/win.h"

namespace cv::platform {

Result<int64_t> diskAvailableBytes(const std::filesystem::path& path) {
  const std::wstring& p = path.native();
  // c_str() would end at an embedded NUL, and the query would then be about a shorter path.
  if (p.find(L'\0') != std::wstring::npos) return fail(systemError("GetDiskFreeSpaceExW", pathText(path), EINVAL));
  // Only the bytes this user may still write (quotas included).
  ULARGE_INTEGER forCaller{};
  // Cleared first, so that a failure that sets no code is not reported with a stale one.
  SetLastError(ERROR_SUCCESS);
  if (!GetDiskFreeSpaceExW(p.c_str(), &forCaller, nullptr, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_SUCCESS) return fail(Error("GetDiskFreeSpaceExW failed without an operating-system error"));
    return fail(win::error("GetDiskFreeSpaceExW", path, code));
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Capped, since a count above INT64_MAX would turn negative in the cast.
  return static_cast<int64_t>(std::min<uint64_t>(forCaller.QuadPart, kMax));
}

}  // namespace cv::platform
