// Lexical folder paths with the platform's separator.
#include <cctype>
#include <string>
#include <vector>

#include "core/clean_path.h"
#include "core/text.h"
#include "game/detect.h"
#include "game/paths_internal.h"

namespace cv {

namespace detail {

std::string folderKey(std::string_view cleanedPath) {
#ifdef _WIN32
  return toLowerASCII(cleanedPath);
#else
  // Folders that differ in letter case are different folders here.
  return std::string(cleanedPath);
#endif
}

// With "/" as separator, "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". With a volume of
// length 2, "C:\Games" has its separator at 2 and keeps three characters, "C:\".
std::string parentFolder(std::string_view path) {
  std::string p = cleanFolderPath(path);
  size_t vol = pathVolumeLength(p);
  size_t pos = p.find_last_of(kPathSeparator);
  if (pos == std::string::npos || pos < vol) return vol ? p.substr(0, vol) + "." : ".";
  if (pos == vol) return p.substr(0, vol + 1);
  return cleanFolderPath(std::string_view(p).substr(0, pos));
}

}  // namespace detail

std::string cleanFolderPath(std::string_view path) { return cleanPathText(path); }

std::string joinFolderPath(std::string_view base, std::initializer_list<std::string_view> elements) {
  std::string joined(base);
  for (auto e : elements) {
    if (e.empty()) continue;
    // An empty base gets no separator, so the result stays relative instead of starting at the
    // root.
    if (!joined.empty()) joined += kPathSeparator;
    joined += e;
  }
  // Returns before cleaning, so nothing joined stays an empty text.
  if (joined.empty()) return "";
  return cleanFolderPath(joined);
}

}  // namespace cv
