// Random bytes from the system's cryptographic source, for nonces and
// tokens.
#pragma once

#include <cstddef>

#include "core/error.h"

namespace cv::platform {

// Fills `size` bytes at `buf`; fails only when the system source fails.
Status secureRandom(void* buf, size_t size);

}  // namespace cv::platform
