// Path helpers shared by the detection sources.
#pragma once

#include <string>
#include <string_view>

#include "core/clean_path.h"

namespace cv::detail {

// The key under which two spellings of a folder count as the same folder:
// the cleaned path, lower-cased where the file system ignores letter case.
std::string folderKey(std::string_view cleanedPath);
// The folder that holds `path` (the path without its last element), cleaned.
std::string parentFolder(std::string_view path);

}  // namespace cv::detail
