// The per-user and machine-wide settings store of the operating system (the
// registry on Windows; there is none on POSIX systems).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cv::platform {

enum class RegistryHive { currentUser, localMachine };

struct RegistryString {
  std::string text;     // up to the first NUL, untrimmed
  bool expand = false;  // stored as a text with environment references
};

// A text value, or nothing when the key or value is missing, unreadable,
// one byte or shorter, or of another type.
std::optional<RegistryString> readRegistryString(RegistryHive hive, std::string_view subkey, std::string_view name);

// Which step of a per-user registry write failed: creating (or opening) the
// key, or setting its value. Found with `error.as<RegistryWriteFailure>()`;
// the error's text is the system's.
struct RegistryWriteFailure {
  bool creatingKey = false;
};

// Creates or opens `subkey` under HKEY_CURRENT_USER with set-value access
// only and stores `data` there as a REG_SZ text value named `name` (the key's
// default value when `name` is empty). The key is closed on every path.
// POSIX systems have no registry: the write fails there.
Status writeUserRegistryString(std::string_view subkey, std::string_view name, std::string_view data);

}  // namespace cv::platform
