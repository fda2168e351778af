// The disk-capacity check that every large write runs first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cv {

// Kept free on top of every requirement.
inline constexpr int64_t kDiskReserveBytes = 2147483648;

// Fails when the volume holding `anyPath` lacks `required` bytes plus the
// reserve; `purpose` completes "before trying to …" / "not enough disk space to …".
Status requirePlayerCapacity(const std::filesystem::path& anyPath, int64_t required, std::string_view purpose);
Status checkPlayerCapacity(int64_t available, int64_t required, int64_t reserve, std::string_view purpose);
// Bytes available to the current user on the volume holding `path`.
Result<int64_t> availableDiskBytes(const std::filesystem::path& path);
// Display text for a byte count.
std::string playerBytes(int64_t n);

}  // namespace cv
