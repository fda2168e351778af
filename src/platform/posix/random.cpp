/*
 * Loops over getrandom until the whole buffer is filled, since one call may return fewer bytes
 * than asked or be interrupted by a signal.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace cv::platform {

Status secureRandom(void* buf, size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("getrandom", errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace cv::platform
