#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/utf8.h"
#include "platform/lock.h"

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
  if (handle_ >= 0) {
    ::close(handle_);
    handle_ = kInvalidHandle;
  }
}

Result<GuardFile> openGuardFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open", pathText(path), errno));
  return GuardFile(fd);
}

Result<bool> tryLockFirstByte(const GuardFile& file, const fs::path& path) {
  // An open-file-description lock: owned by this open file, so two opens in
  // one process conflict just as two processes do, and closing the file (or
  // the process ending) releases it.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;
  for (;;) {
    if (::fcntl(file.native(), F_OFD_SETLK, &fl) == 0) return true;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EACCES) return false;
    return fail(systemError("lock", pathText(path), e));
  }
}

Status createFileExclusive(const fs::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(systemError("open", pathText(path), errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(systemError("write", pathText(path), e));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(systemError("close", pathText(path), e));
  }
  return {};
}

}  // namespace cv::platform
