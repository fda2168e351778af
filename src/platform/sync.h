// Flushing written data to stable storage.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "platform/copy.h"

namespace cv::platform {

// Flushes every dirty file and folder of the file system that holds `anyPath`
// (Linux syncfs; a full flush where that is not available).
Status syncFileSystem(const std::filesystem::path& anyPath);

// Flushes one open file's data (fdatasync).
Status syncFileData(FileHandle& file);

}  // namespace cv::platform
