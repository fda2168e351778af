// Files used as cross-process locks: an open guard file whose first byte is
// locked exclusively, and a lock file created exclusively.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "platform/handle.h"

namespace cv::platform {

namespace fs = std::filesystem;

// An open guard file, closed on destruction.
class GuardFile {
 public:
  GuardFile() = default;
  explicit GuardFile(NativeHandle handle) : handle_(handle) {}
  ~GuardFile() { close(); }
  GuardFile(GuardFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalidHandle; }
  GuardFile& operator=(GuardFile&& other) noexcept;
  GuardFile(const GuardFile&) = delete;
  GuardFile& operator=(const GuardFile&) = delete;

  bool valid() const { return handle_ != kInvalidHandle; }
  NativeHandle native() const { return handle_; }
  // Closes the handle (which also drops any lock it holds); errors are ignored.
  void close();

 private:
  NativeHandle handle_ = kInvalidHandle;
};

// Opens `path` for reading and writing, creating it with mode 0600 when
// missing and never truncating it.
Result<GuardFile> openGuardFile(const fs::path& path);

// Tries to lock byte 0 of the open file exclusively without waiting. The lock
// belongs to this open file (not to the process), so a second open of the
// same file in this process conflicts with it too. True: the lock is held;
// false: someone else holds it; an error for anything else.
Result<bool> tryLockFirstByte(const GuardFile& file, const fs::path& path);

// Creates `path` exclusively (write-only, `mode`), writes `data` and closes
// it. Creation errors are returned unchanged ("file exists" when present); a
// failed write or close removes the file again and returns that error.
Status createFileExclusive(const fs::path& path, std::string_view data, unsigned mode);

}  // namespace cv::platform
