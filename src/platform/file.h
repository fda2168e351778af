// An open file with the few operations that durable, streamed writing and
// ranged reading need: exclusive creation with a mode, appends, positioned
// reads, data flushes and checked closes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/handle.h"

namespace cv::platform {

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Read-only.
  static Result<File> openRead(const std::filesystem::path& path);
  // A new file that must not exist yet (a symbolic link in its place counts
  // as existing), write-only, with `mode`.
  static Result<File> createExclusive(const std::filesystem::path& path, unsigned mode);
  // Write-only, created with `mode` when missing; emptied when `truncate`,
  // otherwise every write goes to the end.
  static Result<File> openWrite(const std::filesystem::path& path, unsigned mode, bool truncate);

  bool isOpen() const { return handle_ != kInvalidHandle; }
  const std::filesystem::path& path() const { return path_; }

  // Up to `size` bytes; 0 at the end of the file.
  Result<size_t> read(void* buf, size_t size);
  // Up to `size` bytes at `offset`; 0 at the end of the file.
  Result<size_t> readAt(void* buf, size_t size, int64_t offset);
  Status writeAll(std::string_view data);
  // Flushes the file's data (and the metadata needed to read it back) to
  // stable storage.
  Status syncData();
  // Starts writing the given range of the file to storage without waiting,
  // so that a later syncData() has little left to do. Advisory: where the
  // system has no such call it does nothing.
  void startWriteback(int64_t offset, int64_t length);
  Result<int64_t> size() const;
  // Tells the system the file will be read once from start to end.
  void adviseSequential();
  // Appends the whole remaining content of `from`, through the kernel's copy
  // (which shares extents where the file system can) with a fallback to
  // reading and writing. Returns the number of bytes copied.
  Result<int64_t> copyDataFrom(File& from);
  // Closes and reports the close error; a second call does nothing.
  Status close();

 private:
  File(NativeHandle handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  // copyDataFrom() through a buffer of `bufferSize` bytes: appends the rest
  // of `from` and returns `done` plus the bytes copied.
  Result<int64_t> appendByReading(File& from, int64_t done, size_t bufferSize);
  NativeHandle handle_ = kInvalidHandle;
  std::filesystem::path path_;
};

// The size of the file at `path` (following links).
Result<int64_t> fileSizeAt(const std::filesystem::path& path);

// Cuts or extends the file at `path` to `size` bytes.
Status truncatePath(const std::filesystem::path& path, int64_t size);

}  // namespace cv::platform
