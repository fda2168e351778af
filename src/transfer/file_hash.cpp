/*
 * Computes SHA-256 digests by reading a file piece by piece. The two path-based functions open the
 * file and delegate to the loop in hashFile, which can also feed a second digest. That loop
 * accepts a file that ends early and returns the byte count, by which the range function rejects a
 * short one.
 */
#include "transfer/file_hash.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace cv {

namespace {

constexpr size_t kReadBuffer = 1 << 20;

}  // namespace

Result<FileHash> hashFile(platform::File& file, int64_t offset, int64_t length, const FileHashOptions& options) {
  const bool toEnd = length == kHashToEnd;
  file.adviseSequential();
  Sha256 hash;
  std::string buf;
  int64_t done = 0;
  while (toEnd || done < length) {
    if (options.ctx != nullptr) {
      if (auto st = options.ctx->check(); !st) return fail(st.error());
    }
    // For a length of 2,500,000, full reads ask for 1,048,576, 1,048,576 and then 402,848 bytes.
    const size_t want = toEnd ? kReadBuffer : static_cast<size_t>(std::min<int64_t>(kReadBuffer, length - done));
    std::optional<Error> readError;
    buf.resize_and_overwrite(want, [&](char* p, size_t) -> size_t {
      auto n = file.readAt(p, want, offset + done);
      if (!n) {
        readError = n.error();
        return 0;
      }
      return *n;
    });
    // A failed read also leaves the buffer empty, so this check must come before the one for the
    // file's end.
    if (readError) return fail(*readError);
    if (buf.empty()) break;
    hash.update(buf);
    done += static_cast<int64_t>(buf.size());
    if (options.onRead) options.onRead(buf.size());
    if (options.alsoInto != nullptr) {
      // The piece is given away without a copy and a spare buffer takes its place, so this must be
      // its last use here.
      options.alsoInto->updateMoved(std::exchange(buf, options.alsoInto->spareBuffer()));
    }
  }
  return FileHash{hash.finishHex(), done};
}

Result<std::string> fileRangeSHA256(const std::filesystem::path& path, int64_t offset, int64_t length,
                                    const FileHashOptions& options) {
  auto file = platform::File::openRead(path);
  if (!file) return fail(file.error());
  auto got = hashFile(*file, offset, length, options);
  if (!got) return fail(got.error());
  if (got->bytes < length) return failf("saved package range has {} of {} bytes", got->bytes, length);
  return std::move(got->hex);
}

Result<std::string> fileSHA256(const std::filesystem::path& path, const Context* ctx) {
  auto file = platform::File::openRead(path);
  if (!file) return fail(file.error());
  auto got = hashFile(*file, 0, kHashToEnd, {.ctx = ctx});
  if (!got) return fail(got.error());
  return std::move(got->hex);
}

}  // namespace cv
