// The terminal behind the process's standard error, and the interrupt that
// a person at that terminal sends (Ctrl-C).
#pragma once

#include <functional>
#include <memory>

namespace cv::platform {

// True when standard error is a terminal (not a file, pipe or the null
// device).
bool standardErrorIsTerminal();
// The width of that terminal in columns; 0 when it cannot be told.
int standardErrorColumns();

// While a watch lives, the first interrupt (SIGINT, Ctrl-C at the terminal)
// calls `onInterrupt` once, on a thread of the watch's own, never inside a
// signal handler. The interrupt's usual action comes back at once, so a
// second Ctrl-C ends the program as it would without the watch. An
// interrupt that the process was started to ignore stays ignored. One watch
// at a time.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::platform
