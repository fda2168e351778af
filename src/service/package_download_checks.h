// A test seam of the package download: a look at the partial file just
// before a received range is checked. Only the download and its tests
// include this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "service/package_download.h"

namespace cv {

struct PackageDownloadChecks {
  // Runs on the checking thread before a received range is flushed and read
  // back, with the range's start.
  std::function<void(int64_t)> beforeRangeCheck;
};

// ensurePackageWithProgress with the seam.
Result<std::filesystem::path> ensurePackageWithChecks(const Context& ctx, const Seams& seams,
                                                      const std::filesystem::path& dataDir, std::string_view baseURL,
                                                      const ProgressFunc& progress, const ClientArtifact& artifact,
                                                      const PackageDownloadChecks& checks);

}  // namespace cv
