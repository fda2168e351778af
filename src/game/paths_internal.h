// Path helpers shared by the detection sources.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cv::detail {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline bool isSeparator(char c) { return c == '\\' || c == '/'; }
#else
inline constexpr char kPathSeparator = '/';
inline bool isSeparator(char c) { return c == '/'; }
#endif

// Length of a leading volume name ("C:" or \\host\share); 0 on POSIX.
size_t volumeLength(std::string_view path);
// The key under which two spellings of a folder count as the same folder:
// the cleaned path, lower-cased where the file system ignores letter case.
std::string folderKey(std::string_view cleanedPath);
// The folder that holds `path` (the path without its last element), cleaned.
std::string parentFolder(std::string_view path);

}  // namespace cv::detail
