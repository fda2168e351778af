/*
 * Reads the start of a regular file into a caller's string and looks up the modification time of a
 * path. The reader opens first and checks the type on the open descriptor, so the file checked is
 * the file read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/utf8.h"
#include "platform/files.h"

namespace cv::platform {

// The string is emptied first and reuses its memory; its content counts only when the status is
// success.
Status readRegularFilePrefixInto(const std::filesystem::path& path, size_t maxBytes, std::string& out, FinalLink link) {
  out.clear();
  // O_NONBLOCK keeps a named pipe from blocking the open; it is refused below.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (link == FinalLink::refuse) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // O_NOFOLLOW reports a link at the path as ELOOP.
    if (link == FinalLink::refuse && errno == ELOOP) return fail(errNotRegularFile().wrap(pathText(path)));
    return fail(systemError("open", pathText(path), errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(systemError("stat", pathText(path), errno));
  if (!S_ISREG(st.st_mode)) return fail(errNotRegularFile().wrap(pathText(path)));
  // The smaller of file size and maximum: a 10-byte file gives 4 bytes for a maximum of 4, and 10
  // for 100. A file reporting size 0 gives empty text without a read.
  size_t want = std::min(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), maxBytes);
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, out.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", pathText(path), errno));
    }
    if (n == 0) break;  // the file shrank: what was read still counts
    got += static_cast<size_t>(n);
  }
  // Drops the zero bytes from the earlier resize that no read has filled.
  out.resize(got);
  return {};
}

// For a symbolic link this is the time of the link itself, not of its target.
Result<std::filesystem::file_time_type> modifiedTimeNoFollow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(systemError("lstat", pathText(path), errno));
  std::chrono::sys_time<std::chrono::nanoseconds> at{std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  return std::chrono::file_clock::from_sys(at);
}

}  // namespace cv::platform
