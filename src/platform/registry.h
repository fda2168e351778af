// The per-user and machine-wide settings store of the operating system (the
// registry on Windows; there is none on POSIX systems).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv::platform {

enum class RegistryHive { currentUser, localMachine };

struct RegistryString {
  std::string text;     // up to the first NUL, untrimmed
  bool expand = false;  // stored as a text with environment references
};

// A text value, or nothing when the key or value is missing, unreadable,
// one byte or shorter, or of another type.
std::optional<RegistryString> readRegistryString(RegistryHive hive, std::string_view subkey,
                                                 std::string_view name);

}  // namespace cv::platform
