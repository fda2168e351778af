// Closing, the work group and the work context of the local server: every
// background worker and locked operation enters here, only while the
// launcher is open, and takes its context from here, so closing both refuses
// new work and cancels running work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/error.h"

namespace cv::webui {

// "Cindervale Player is closing safely", compared by identity.
const Error& errClosing();

class WorkScope {
 public:
  WorkScope();

  // open → one more unit of work, with a context that ends when the work or
  // the launcher does; none once closing. Each unit entered is left once,
  // with its context, which leaving cancels.
  std::optional<Context> enter();
  void leave(const Context& context);
  // open → closing: no new work enters, running work is cancelled. There is
  // no way back.
  void beginClose();
  bool closing();
  // Returns when every unit entered has left.
  void wait();

 private:
  std::mutex mu_;
  Context context_;
  bool closing_ = false;
  int64_t working_ = 0;  // units entered and not yet left
  std::condition_variable idle_;
};

}  // namespace cv::webui
