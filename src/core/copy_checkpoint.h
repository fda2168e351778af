// Cancellation inside one long copy (an extracted entry, a copied file).
#pragma once

#include <cstdint>
#include <optional>

#include "core/context.h"
#include "core/error.h"

namespace cv {

// How many bytes of one long copy pass between two looks at the context.
inline constexpr int64_t kCancelCheckBytes = 4 << 20;

// Looks at a context once every kCancelCheckBytes of a long copy, so that a
// large file stops within a few MiB of a cancellation without taking the
// context's lock for every block.
class CopyCheckpoint {
 public:
  explicit CopyCheckpoint(const Context& ctx) : ctx_(ctx) {}

  // The context's error when `copied` is at least one step past the last
  // look and the context has ended; nothing otherwise.
  std::optional<Error> at(int64_t copied) {
    if (copied - checkedAt_ < kCancelCheckBytes) return std::nullopt;
    checkedAt_ = copied;
    return ctx_.err();
  }

 private:
  const Context& ctx_;
  int64_t checkedAt_ = 0;
};

}  // namespace cv
