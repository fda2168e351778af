// Volume queries.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace cv::platform {

// Bytes of the volume holding `path` that the current user may still
// write, capped at the largest signed 64-bit value.
Result<int64_t> diskAvailableBytes(const std::filesystem::path& path);

}  // namespace cv::platform
