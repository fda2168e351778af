// ModInfo.xml as the launcher status reads it from a mod folder: any bytes
// a mod author (or anyone who can drop a folder into Mods) may ship.
// Properties: reading never fails, the three values come back trimmed and
// as valid UTF-8, and reading the same file twice gives the same answer.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/text.h"
#include "fuzz_support.h"
#include "game/local_mods.h"

namespace {

using namespace cv;
namespace fs = std::filesystem;

bool validUTF8(const std::string& s) {
  int i = 0;
  while (i < static_cast<int>(s.size())) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > static_cast<int>(s.size())) return false;
    for (int k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

bool clean(const std::string& v) { return trimSpace(v) == v && validUTF8(v); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = fuzz::scratchRoot() / "ModInfo.xml";
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const ModInfo first = readModInfo(file);
  FUZZ_CHECK(clean(first.name));
  FUZZ_CHECK(clean(first.version));
  FUZZ_CHECK(clean(first.author));
  FUZZ_CHECK(readModInfo(file) == first);
  return 0;
}
