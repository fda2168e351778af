// One progress report of a long operation, and the callback that receives
// the reports on the operation's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cv {

struct ProgressUpdate {
  std::string stage;
  std::string message;
  // The current item.
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  // The whole operation.
  int64_t overallBytesDone = 0;
  int64_t overallBytesTotal = 0;
  std::string itemName;
  int itemIndex = 0;  // from 1
  int itemCount = 0;
};

// Optional: an empty function receives nothing.
using ProgressFunc = std::function<void(const ProgressUpdate&)>;

inline void report(const ProgressFunc& progress, ProgressUpdate update) {
  if (progress) progress(update);
}

}  // namespace cv
