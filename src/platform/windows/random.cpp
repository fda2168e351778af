/*
 * Fills a buffer from the system's preferred random generator, in pieces of at most 1 GiB because
 * BCryptGenRandom takes a 32-bit length. Size 0 succeeds.
 */
#include "platform/random.h"

#include "platform/windows/win.h"

#include <bcrypt.h>

#include <algorithm>

namespace cv::platform {

Status secureRandom(void* buf, size_t size) {
  auto* p = static_cast<UCHAR*>(buf);
  while (size > 0) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return fail(win::error("BCryptGenRandom", static_cast<DWORD>(st)));
    p += n;
    size -= n;
  }
  return {};
}

}  // namespace cv::platform
