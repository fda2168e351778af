/*
 * Normalises paths purely as text, without touching the file system, so symbolic links are not
 * resolved. The volume prefix is split off first and takes no part in ".." handling; the rest is
 * cut into elements kept on a stack, then joined again with the chosen separator.
 */
#include "core/clean_path.h"

#include <cctype>
#include <vector>

namespace cv {

size_t pathVolumeLength(std::string_view p) {
  if constexpr (kPathSeparator != '\\') {
    return 0;
  } else {
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
    // \\host\share
    if (p.size() >= 5 && isPathSeparator(p[0]) && isPathSeparator(p[1]) && !isPathSeparator(p[2])) {
      size_t host = p.find_first_of("\\/", 2);
      if (host == std::string_view::npos || host + 1 >= p.size() || isPathSeparator(p[host + 1])) return 0;
      size_t share = p.find_first_of("\\/", host + 1);
      // The length stops before the separator that follows the share, so the rest of the path
      // counts as rooted.
      return share == std::string_view::npos ? p.size() : share;
    }
    return 0;
  }
}

std::string cleanPathText(std::string_view path, char separator) {
  size_t vol = pathVolumeLength(path);
  std::string out(path.substr(0, vol));
  for (char& c : out) c = isPathSeparator(c) ? separator : c;
  std::string_view rest = path.substr(vol);
  bool rooted = !rest.empty() && isPathSeparator(rest.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isPathSeparator(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isPathSeparator(rest[i])) ++i;
    std::string_view part = rest.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // In "a/b/../c" the ".." pops "b" and leaves "a/c". "../../x" keeps both, since a ".."
      // already on the stack cannot be cancelled by another.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (rooted) out += separator;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += separator;
    out += parts[k];
  }
  // "C:" alone becomes "C:."; a share (\\host\share) is a whole path already.
  if (out.size() == vol && !rooted && vol <= 2) out += '.';
  return out;
}

std::filesystem::path cleanFilePath(const std::filesystem::path& path) {
  return pathFromText(cleanPathText(pathText(path)));
}

}  // namespace cv
