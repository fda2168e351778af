#include "core/safe_paths.h"

#include "core/clean_path.h"

#include <optional>
#include <string>
#include <vector>

namespace cv {

namespace {

// Lexical clean with "/" separators.
std::string cleanSlashPath(std::string_view p) { return cleanPathText(p, '/'); }

std::vector<std::string_view> splitElements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The path of cleaned `target` relative to cleaned `base`, both rooted or
// both relative; nullopt when no such path can be written (a base that
// climbs above where the target starts).
std::optional<std::string> relativeSlashPath(const std::string& base, const std::string& target) {
  if ((base.front() == '/') != (target.front() == '/')) return std::nullopt;
  if (base == target) return std::string(".");
  auto b = splitElements(base == "." ? std::string_view() : std::string_view(base));
  auto t = splitElements(target == "." ? std::string_view() : std::string_view(target));
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (size_t k = common; k < b.size(); ++k) {
    if (b[k] == "..") return std::nullopt;  // cannot climb back down into an unknown folder
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t k = common; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace

bool safeFolder(std::string_view name) {
  if (name.empty() || name.size() > 120) return false;
  if (name.find_first_of("\\/:") != std::string_view::npos) return false;
  if (name == ".") return false;
  return name.find("..") == std::string_view::npos;
}

Result<std::string> safeZipPath(std::string_view name) {
  std::string p(name);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  size_t first = p.find_first_not_of('/');
  if (first == std::string::npos) return fail("package has an empty path");
  size_t last = p.find_last_not_of('/');
  p = p.substr(first, last - first + 1);

  std::string clean = cleanSlashPath(p);
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.find(':') != std::string::npos) {
    return fail("package has an unsafe path");
  }
  return clean;
}

Result<std::filesystem::path> safeDestination(const std::filesystem::path& root, std::string_view rel) {
  // The join is textual (a rooted `rel` does not replace the root) and is
  // cleaned as a whole, so ".." elements in `rel` can be measured against
  // the root afterwards.
  std::string r = pathText(root);
  for (char& c : r) {
    if (isPathSeparator(c)) c = '/';
  }
  const std::string base = cleanSlashPath(r);
  // Joined by one separator, without those the root ends with and `rel`
  // starts with: a leading "//" would name a network share on Windows.
  std::string head = r;
  std::string_view tail = rel;
  while (!head.empty() && head.back() == '/') head.pop_back();
  while (!tail.empty() && isPathSeparator(tail.front())) tail.remove_prefix(1);
  const std::string joined = cleanSlashPath(r.empty() ? std::string(rel) : head + "/" + std::string(tail));
  auto relPath = relativeSlashPath(base, joined);
  if (!relPath || *relPath == ".." || relPath->starts_with("../")) {
    return fail("path escaped its destination");
  }
  // With the platform's own separator, as in every other path it shows.
  return pathFromText(cleanPathText(joined));
}

}  // namespace cv
