/*
 * Turns a path or an open file into a flush request to the kernel, with errors that name the path.
 */
#include "platform/sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cv::platform {

Status syncFileSystem(const std::filesystem::path& anyPath) {
  int fd = ::open(anyPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", anyPath.string(), errno));
  FileHandle f(fd, anyPath);
#ifdef __linux__
  // syncfs needs only some descriptor on the file system, so a read-only open is enough.
  if (::syncfs(fd) != 0) return fail(systemError("sync", anyPath.string(), errno));
#else
  ::sync();
#endif
  return f.close();
}

Status syncFileData(FileHandle& file) {
  for (;;) {
    if (::fdatasync(file.fd()) == 0) return {};
    if (errno == EINTR) continue;
    return fail(systemError("sync", file.path().string(), errno));
  }
}

}  // namespace cv::platform
