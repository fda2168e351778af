// SHA-256 over the bytes of a file: a range, or everything to its end,
// read in 1 MiB pieces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/sha256.h"
#include "platform/file.h"

namespace cv {

struct FileHashOptions {
  // Stops the reading with its error between two reads.
  const Context* ctx = nullptr;
  // Fed with every piece read as well, in file order.
  BackgroundSha256* alsoInto = nullptr;
  // Hears the size of every piece read.
  std::function<void(size_t)> onRead;
};

struct FileHash {
  std::string hex;  // lower-case
  int64_t bytes = 0;
};

inline constexpr int64_t kHashToEnd = -1;

// The digest of `length` bytes of `file` from `offset` (kHashToEnd: up to
// the file's end). A file that ends sooner gives the digest of what it holds;
// `bytes` tells.
Result<FileHash> hashFile(platform::File& file, int64_t offset, int64_t length, const FileHashOptions& options = {});

// Exactly `length` bytes at `offset`; fewer is an error.
Result<std::string> fileRangeSHA256(const std::filesystem::path& path, int64_t offset, int64_t length,
                                    const FileHashOptions& options = {});
// The whole file.
Result<std::string> fileSHA256(const std::filesystem::path& path, const Context* ctx = nullptr);

}  // namespace cv
