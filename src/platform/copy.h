// Copying one file by the fastest means the system offers, with every byte
// that arrived handed to the caller, so that it can check the copy as it is
// made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace cv::platform {

// How copyFileObserved() moved the data.
enum class CopyMethod {
  clone,     // the new file shares the source's extents (Linux FICLONE)
  kernel,    // the kernel copied it (Linux copy_file_range)
  system,    // the system's own file copy (Windows CopyFileExW)
  buffered,  // read and written through a buffer
};

// Receives the copied bytes in order; an error stops the copy.
using CopyObserver = std::function<Status(std::string_view bytes)>;

// Creates `to` as a new file (it must not exist; permissions `mode`) and
// copies the regular file `from` into it (a symbolic link at `from` is
// refused). The copy is a clone where the file system can share extents,
// else the kernel's or the system's copy, else reading and writing. Each
// piece that was copied is read back from `to` and handed to `observe` (the
// buffered copy hands over the bytes it wrote), so the observer sees what
// arrived, not what was meant to. At most `maxBytes` + 1 bytes are copied:
// a source that is longer shows as one byte too many. On failure, or when
// `observe` fails, `to` is removed again and the error is returned.
Result<CopyMethod> copyFileObserved(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode,
                                    int64_t maxBytes, const CopyObserver& observe);

}  // namespace cv::platform
