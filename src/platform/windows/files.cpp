#include "platform/files.h"

#include <algorithm>
#include <chrono>

#include "platform/utf8.h"
#include "platform/windows/win.h"

namespace cv::platform {

namespace {

std::filesystem::file_time_type fromFileTime(const FILETIME& ft) {
  // 100-nanosecond ticks since 1601-01-01 UTC.
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
  const auto since1970 = std::chrono::nanoseconds((static_cast<int64_t>(ticks) - kUnixEpochTicks) * 100);
  return std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since1970));
}

}  // namespace

Status readRegularFilePrefixInto(const std::filesystem::path& path, size_t maxBytes, std::string& out, FinalLink link) {
  out.clear();
  // Folders open too (backup semantics), so that they are refused below
  // rather than failing with "access denied".
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN;
  if (link == FinalLink::refuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  win::Handle f(win::openFile(path, GENERIC_READ, OPEN_EXISTING, flags));
  if (!f) return fail(win::error("open", path));
  // Consoles, pipes and devices are not disk files.
  if (GetFileType(f.get()) != FILE_TYPE_DISK) return fail(errNotRegularFile().wrap(pathText(path)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.get(), &info)) return fail(win::error("stat", path));
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return fail(errNotRegularFile().wrap(pathText(path)));
  }
  // With the final link refused the handle is the link itself.
  if (link == FinalLink::refuse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return fail(errNotRegularFile().wrap(pathText(path)));
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size, maxBytes));
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    DWORD n = 0;
    DWORD ask = static_cast<DWORD>(std::min<size_t>(want - got, 1u << 30));
    if (!ReadFile(f.get(), out.data() + got, ask, &n, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      return fail(win::error("read", path, e));
    }
    if (n == 0) break;  // the file shrank: what was read still counts
    got += n;
  }
  out.resize(got);
  return {};
}

Result<std::filesystem::file_time_type> modifiedTimeNoFollow(const std::filesystem::path& path) {
  // Attributes of the entry itself: a link's own time.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::systemPath(path).c_str(), GetFileExInfoStandard, &data))
    return fail(win::error("lstat", path));
  return fromFileTime(data.ftLastWriteTime);
}

}  // namespace cv::platform
