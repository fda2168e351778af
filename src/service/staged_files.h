// What an extraction wrote into a stage: each file with its size and
// SHA-256, computed from the bytes as they were written.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"

namespace cv {

struct StagedFile {
  // Relative to the stage, with "/" separators: "Mods/<folder>/...".
  std::string path;
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("path", &StagedFile::path), json::field("size", &StagedFile::size),
                           json::field("sha256", &StagedFile::sha256));
  }
};

using StagedFiles = std::vector<StagedFile>;

}  // namespace cv
