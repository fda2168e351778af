// The fixed-size chunks that a download of known size is fetched and
// verified in: every chunk but the last has the chunk size, the last holds
// the rest. Offsets are byte positions in the file, chunks are numbered from 0.
#pragma once

#include <algorithm>
#include <cstdint>

namespace cv {

class ChunkMap {
 public:
  // A map is valid when both sizes are above 0; an invalid one has no chunks.
  constexpr ChunkMap(int64_t fileSize, int64_t chunkSize) : fileSize_(fileSize), chunkSize_(chunkSize) {}

  [[nodiscard]] constexpr bool valid() const { return fileSize_ > 0 && chunkSize_ > 0; }
  [[nodiscard]] constexpr int64_t fileSize() const { return fileSize_; }
  [[nodiscard]] constexpr int64_t chunkSize() const { return chunkSize_; }

  [[nodiscard]] constexpr int64_t chunkCount() const {
    return valid() ? fileSize_ / chunkSize_ + (fileSize_ % chunkSize_ != 0 ? 1 : 0) : 0;
  }
  // The chunk that holds the byte at `offset` (0 <= offset < fileSize).
  [[nodiscard]] constexpr int64_t chunkAt(int64_t offset) const { return offset / chunkSize_; }
  [[nodiscard]] constexpr int64_t chunkStart(int64_t chunk) const { return chunk * chunkSize_; }
  [[nodiscard]] constexpr int64_t chunkLength(int64_t chunk) const {
    return std::min(chunkSize_, fileSize_ - chunkStart(chunk));
  }
  // The offset just past the chunk.
  [[nodiscard]] constexpr int64_t chunkEnd(int64_t chunk) const { return chunkStart(chunk) + chunkLength(chunk); }

  // Where a download that saved `saved` bytes (0 < saved <= fileSize) goes on:
  // at the file's end when it is complete, else at the chunk boundary at or
  // below `saved`, since a chunk is only ever verified whole.
  [[nodiscard]] constexpr int64_t resumeBoundary(int64_t saved) const {
    return saved >= fileSize_ ? fileSize_ : saved - saved % chunkSize_;
  }

 private:
  int64_t fileSize_;
  int64_t chunkSize_;
};

}  // namespace cv
