// Lexical folder paths with the platform's separator.
#include <cctype>
#include <string>
#include <vector>

#include "core/text.h"
#include "game/detect.h"
#include "game/paths_internal.h"

namespace cv {

namespace detail {

size_t volumeLength(std::string_view p) {
  if constexpr (kPathSeparator != '\\') {
    return 0;
  } else {
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
    // \\host\share
    if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
      size_t host = p.find_first_of("\\/", 2);
      if (host == std::string_view::npos || host + 1 >= p.size() || isSeparator(p[host + 1])) return 0;
      size_t share = p.find_first_of("\\/", host + 1);
      return share == std::string_view::npos ? p.size() : share;
    }
    return 0;
  }
}

std::string folderKey(std::string_view cleanedPath) {
#ifdef _WIN32
  return toLowerASCII(cleanedPath);
#else
  // Folders that differ in letter case are different folders here.
  return std::string(cleanedPath);
#endif
}

std::string parentFolder(std::string_view path) {
  std::string p = cleanFolderPath(path);
  size_t vol = volumeLength(p);
  size_t pos = p.find_last_of(kPathSeparator);
  if (pos == std::string::npos || pos < vol) return vol ? p.substr(0, vol) + "." : ".";
  if (pos == vol) return p.substr(0, vol + 1);
  return cleanFolderPath(std::string_view(p).substr(0, pos));
}

}  // namespace detail

using detail::isSeparator;
using detail::kPathSeparator;

std::string cleanFolderPath(std::string_view path) {
  size_t vol = detail::volumeLength(path);
  std::string out(path.substr(0, vol));
  if constexpr (kPathSeparator == '\\') {
    for (char& c : out) c = isSeparator(c) ? '\\' : c;
  }
  std::string_view rest = path.substr(vol);
  bool rooted = !rest.empty() && isSeparator(rest.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i])) ++i;
    std::string_view part = rest.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (rooted) out += kPathSeparator;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += kPathSeparator;
    out += parts[k];
  }
  if (out.size() == vol && !rooted) out += '.';
  return out;
}

std::string joinFolderPath(std::string_view base, std::initializer_list<std::string_view> elements) {
  std::string joined(base);
  for (auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += kPathSeparator;
    joined += e;
  }
  if (joined.empty()) return "";
  return cleanFolderPath(joined);
}

}  // namespace cv
