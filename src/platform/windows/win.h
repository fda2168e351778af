// Shared pieces of the Windows platform code: UTF-16 at the system
// boundary, error values from Windows codes, and an owned handle.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace cv::platform::win {

// UTF-8 (the program's text) to UTF-16 (the system's) and back.
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);

// The system's sentence for a Windows error code.
std::string errorText(DWORD code);
// "op path: text" for a Windows error code (the calling thread's last error
// by default).
Error error(std::string_view op, const std::filesystem::path& path, DWORD code = GetLastError());
Error error(std::string_view op, DWORD code = GetLastError());

// A kernel handle closed on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  explicit operator bool() const { return h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The path as the system calls take it: long paths (MAX_PATH and beyond)
// are made absolute and get the \\?\ prefix, which lifts the limit of 260
// characters without the system-wide long-path setting (the prefix also
// turns off the system's own clean-up of "." and "/", hence the full path).
std::wstring systemPath(const std::filesystem::path& path);
// GetFullPathNameW of `path`; nullopt when the system cannot give it.
std::optional<std::wstring> fullPathName(const std::wstring& path);

// CreateFileW with the sharing that POSIX programs expect: others may read,
// write, rename and delete the file while it is open.
HANDLE openFile(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags = 0);

// Writes all of `data` to the handle.
Status writeAll(HANDLE h, std::string_view data, const std::filesystem::path& path);

}  // namespace cv::platform::win
