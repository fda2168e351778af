// Shared by the fuzz targets: a property check that stops the run the way
// a sanitizer finding does, and a scratch folder per process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace cv::fuzz {

// A fresh folder under the temporary folder, removed when the process ends.
inline const std::filesystem::path& scratchRoot() {
  static const std::filesystem::path root = [] {
    std::filesystem::path base = std::filesystem::temp_directory_path() / ("cv-fuzz-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    std::filesystem::create_directories(base);
    return base;
  }();
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  } cleanup;
  return root;
}

// Splits the input at the first NUL: two texts for targets that take two.
inline std::pair<std::string_view, std::string_view> splitAtNul(std::string_view in) {
  auto z = in.find('\0');
  if (z == std::string_view::npos) return {in, {}};
  return {in.substr(0, z), in.substr(z + 1)};
}

}  // namespace cv::fuzz
