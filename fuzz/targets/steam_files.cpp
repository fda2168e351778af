// Steam's files and the game's logs as the detection reads them from disk:
// libraryfolders.vdf, the game's app manifest and a game log. The first
// byte picks the file; the rest is its content.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <re2/re2.h>

#include "fuzz_support.h"
#include "game/detect.h"

namespace {

using namespace cv;
namespace fs = std::filesystem;

void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool plainValue(const std::string& v) {
  return !v.empty() && v.find_first_of("\"\r\n") == std::string::npos && v.front() != ' ' && v.back() != ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path root = fuzz::scratchRoot() / "steam";
  switch (data[0] % 3) {
    case 0: {
      writeFile(root / "steamapps" / "libraryfolders.vdf", content);
      for (const auto& lib : steamLibraryPaths(root.string())) {
        FUZZ_CHECK(plainValue(lib));
      }
      break;
    }
    case 1: {
      writeFile(root / "steamapps" / "appmanifest_251570.acf", content);
      const std::string build = steamBuildID((root / "steamapps" / "common" / "7 Days To Die").string());
      FUZZ_CHECK(build.empty() || plainValue(build));
      break;
    }
    case 2: {
      const fs::path logs = root / "logs";
      writeFile(logs / "output_log.txt", content);
      const std::string v = gameVersionFromLogs({logs.string()});
      static const RE2 shape(R"([0-9]+\.[0-9]+(\.[0-9]+)?)");
      FUZZ_CHECK(v.empty() || RE2::FullMatch(v, shape));
      break;
    }
  }
  return 0;
}
