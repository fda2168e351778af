// Lexical path cleaning, as Go's filepath.Clean does it: repeated separators
// collapse, "." elements drop out, ".." removes the element before it (or
// stays at the start of a relative path; a rooted path cannot rise above its
// root), no trailing separator, and an empty result is ".". On Windows both
// slashes separate and a drive ("C:") or share (\\host\share) prefix stays
// in place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace cv {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline bool isPathSeparator(char c) { return c == '\\' || c == '/'; }
#else
inline constexpr char kPathSeparator = '/';
inline bool isPathSeparator(char c) { return c == '/'; }
#endif

// Length of a leading volume name ("C:" or \\host\share); 0 on POSIX.
size_t pathVolumeLength(std::string_view path);

// The cleaned path, written with `separator`.
std::string cleanPathText(std::string_view path, char separator = kPathSeparator);
std::filesystem::path cleanFilePath(const std::filesystem::path& path);

}  // namespace cv
