// Path guards shared by the whole program: a bare mod-folder name, an entry
// path inside an archive, and joining a relative path under a root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cv {

// 1 to 120 bytes; no backslash, slash or colon; not "."; no "..".
bool safeFolder(std::string_view name);
// The cleaned relative entry path with "/" separators, or
// "package has an empty path" / "package has an unsafe path".
Result<std::string> safeZipPath(std::string_view name);
// `rel` ("/" separators) joined under `root`, or "path escaped its destination".
Result<std::filesystem::path> safeDestination(const std::filesystem::path& root, std::string_view rel);

}  // namespace cv
