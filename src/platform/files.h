// Reading the beginning of a file that must be a plain regular file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace cv::platform {

// "not a regular file", found by identity in the errors below.
const Error& errNotRegularFile();

// Whether a symbolic link at the path itself is followed or refused (as not
// a regular file, without looking at its target). Links among the path's
// folders are followed either way.
enum class FinalLink { follow, refuse };

// Opens `path` without blocking on special files and reads its first
// min(size, maxBytes) bytes. A read that ends early returns what was read.
// Fails with errNotRegularFile() for directories, devices, pipes, sockets
// and other special files.
Result<std::string> readRegularFilePrefix(const std::filesystem::path& path, size_t maxBytes,
                                          FinalLink link = FinalLink::follow);
// The same into `out`, whose storage is reused from call to call.
Status readRegularFilePrefixInto(const std::filesystem::path& path, size_t maxBytes, std::string& out,
                                 FinalLink link = FinalLink::follow);

// The modification time of the entry at `path` itself: a symbolic link's own
// time, not its target's.
Result<std::filesystem::file_time_type> modifiedTimeNoFollow(const std::filesystem::path& path);

}  // namespace cv::platform
