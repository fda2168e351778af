#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/utf8.h"
#include "platform/lock.h"

namespace cv::platform {

void GuardFile::close() {
  if (handle_ >= 0) ::close(std::exchange(handle_, kInvalidHandle));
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

}  // namespace cv::platform
