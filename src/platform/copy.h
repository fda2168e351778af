// Open files, exclusive creation and in-kernel copying for the mod switch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace cv::platform {

namespace fs = std::filesystem;

// An open file; closed by its destructor unless `close` already ran.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Closes the file and reports the close error.
  Status close();

 private:
  int fd_ = -1;
  fs::path path_;
};

// Opens an existing file read-only.
Result<FileHandle> openForRead(const fs::path& path);
// Creates a new file for writing; fails when anything exists at `path`.
Result<FileHandle> createNewFile(const fs::path& path, unsigned mode);

// Copies the whole remaining content of `from` into `to`. Uses the kernel's
// copy (which shares extents where the file system can) and falls back to
// reading and writing. Returns the number of bytes copied.
Result<int64_t> copyFileData(FileHandle& from, FileHandle& to);

// mkdir(2) of one folder with `mode`; fails when the folder exists.
Status makeDirExclusive(const fs::path& path, unsigned mode);

// Reads at most `maxBytes` bytes from the start of a file.
Result<std::string> readFilePrefix(const fs::path& path, int64_t maxBytes);

// The current process number.
int64_t currentProcessID();

}  // namespace cv::platform
