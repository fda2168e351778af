// The path guards: archive entry names, mod-folder names, joining a
// relative path under a root, and the lexical cleaner under them.
// Property: an accepted path never leaves its root once cleaned, whichever
// separator the text used.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/clean_path.h"
#include "fuzz_support.h"
#include "core/safe_paths.h"

namespace {

using namespace cv;

bool hasElement(std::string_view path, std::string_view element) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == element) return true;
    i = j + 1;
  }
  return false;
}

// `p` lies strictly inside `root` (both cleaned, "/" separators).
bool inside(const std::string& root, const std::string& p) {
  if (root == "/") return p.size() > 1 && p.front() == '/';
  if (root == ".") return p != "." && p.front() != '/' && !p.starts_with("../") && p != "..";
  return p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/';
}

void checkDestination(const std::string& root, std::string_view rel) {
  auto dest = safeDestination(root, rel);
  if (!dest) return;
  const std::string cleanRoot = cleanPathText(root, '/');
  const std::string d = dest->generic_string();
  FUZZ_CHECK(cleanPathText(d, '/') == d);
  FUZZ_CHECK(d == cleanRoot || inside(cleanRoot, d));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string roots[] = {"/stage/root", "/", "stage", ".", "/a/../stage//x/"};
  const std::string& root = roots[data[0] % 5];
  auto [first, second] = fuzz::splitAtNul(in);

  // The cleaner: idempotent, no "." elements, ".." only leading a relative path.
  const std::string c = cleanPathText(first, '/');
  FUZZ_CHECK(!c.empty());
  FUZZ_CHECK(cleanPathText(c, '/') == c);
  FUZZ_CHECK(c == "." || !hasElement(c, "."));
  if (c.front() == '/') FUZZ_CHECK(!hasElement(c, ".."));
  FUZZ_CHECK(c.size() == 1 || !c.ends_with('/'));
  // Written with backslashes, the same elements.
  std::string back = cleanPathText(first, '\\');
  for (char& ch : back) {
    if (ch == '\\') ch = '/';
  }
  if (first.find('\\') == std::string_view::npos) FUZZ_CHECK(back == c);

  // Entry names in both separator styles.
  for (bool backslashes : {false, true}) {
    std::string name(first);
    if (backslashes) {
      for (char& ch : name) {
        if (ch == '/') ch = '\\';
      }
    }
    auto zip = safeZipPath(name);
    if (!zip) continue;
    FUZZ_CHECK(!zip->empty() && zip->front() != '/' && *zip != ".");
    FUZZ_CHECK(!hasElement(*zip, "..") && !hasElement(*zip, "."));
    FUZZ_CHECK(zip->find('\\') == std::string::npos && zip->find(':') == std::string::npos);
    FUZZ_CHECK(cleanPathText(*zip, '/') == *zip);
    auto dest = safeDestination(root, *zip);
    FUZZ_CHECK(dest);
    FUZZ_CHECK(inside(cleanPathText(root, '/'), dest->generic_string()));
  }

  // A raw relative path joined under the root.
  checkDestination(root, first);
  checkDestination(std::string(second.empty() ? std::string_view(root) : second), first);

  // A bare folder name is one element directly under any root.
  if (safeFolder(first)) {
    const std::string joined = cleanPathText(root + "/" + std::string(first), '/');
    const std::string cleanRoot = cleanPathText(root, '/');
    FUZZ_CHECK(inside(cleanRoot, joined));
    FUZZ_CHECK(joined.find('/', cleanRoot == "/" ? 1 : (cleanRoot == "." ? 0 : cleanRoot.size() + 1)) ==
               std::string::npos);
  }
  return 0;
}
