/*
 * Tells how many bytes an unprivileged user can still write on the file system that holds a path.
 */
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "platform/disk.h"

namespace cv::platform {

Result<int64_t> diskAvailableBytes(const std::filesystem::path& path) {
  const std::string& p = path.native();
  // c_str() would end at an embedded NUL and ask about a different path.
  if (p.find('\0') != std::string::npos) return fail(systemError("statvfs", p, EINVAL));
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(p.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(systemError("statvfs", p, errno));
  // Blocks available to unprivileged users, in fragment-size units.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t blocks = st.f_bavail;
  const uint64_t unit = st.f_frsize;
  // Caps instead of overflowing: with 4096-byte units, 2^51 blocks or more give INT64_MAX.
  if (unit != 0 && blocks > kMax / unit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(blocks * unit);
}

}  // namespace cv::platform
