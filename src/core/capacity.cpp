/*
 * Decides whether a volume has room for a write of a known size. One entry point measures the free
 * bytes and hands them to a plain comparison, which can also be called with the caller's own
 * figures. Too little room is reported with its own error kind, so callers need not read the text.
 */
#include "core/capacity.h"

#include <limits>

#include <fmt/format.h>

#include "platform/disk.h"

namespace cv {

Status requirePlayerCapacity(const std::filesystem::path& anyPath, int64_t required, std::string_view purpose) {
  auto available = availableDiskBytes(anyPath);
  if (!available) {
    return fail(
        Error::withCause(fmt::format("Cindervale Player could not check free disk space before trying to {}: {}",
                                     purpose, available.error().message()),
                         available.error()));
  }
  return checkPlayerCapacity(*available, required, kDiskReserveBytes, purpose);
}

Status checkPlayerCapacity(int64_t available, int64_t required, int64_t reserve, std::string_view purpose) {
  if (available < 0 || required < 0 || reserve < 0) return fail("disk capacity values cannot be negative");
  // Tested by subtraction because `required + reserve` could overflow; past this point the sum
  // fits.
  if (required > std::numeric_limits<int64_t>::max() - reserve) {
    return fail("required disk capacity is too large to represent");
  }
  const int64_t needed = required + reserve;
  // With 1 GiB required and a 2 GiB reserve, exactly 3 GiB available passes.
  if (available >= needed) return {};
  return failKind(
      ErrorKind::notEnoughSpace,
      "not enough disk space to {}: {} is required including the {} safety reserve, but only {} is available", purpose,
      playerBytes(needed), playerBytes(reserve), playerBytes(available));
}

Result<int64_t> availableDiskBytes(const std::filesystem::path& path) { return platform::diskAvailableBytes(path); }

std::string playerBytes(int64_t n) {
  constexpr int64_t kGiB = 1073741824;
  constexpr int64_t kMiB = 1048576;
  // The unit is chosen before rounding, so 1073741823 bytes print as "1024.0 MiB" and one more as
  // "1.0 GiB".
  if (n < kGiB) return fmt::format("{:.1f} MiB", static_cast<double>(n) / kMiB);
  return fmt::format("{:.1f} GiB", static_cast<double>(n) / kGiB);
}

}  // namespace cv
