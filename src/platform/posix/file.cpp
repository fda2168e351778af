/*
 * Implements an owned file handle over POSIX descriptors, plus two helpers that work on a path.
 * The open functions pick the flags and wrap the descriptor together with its path, which later
 * serves for error messages. Reads and writes move the descriptor's position, except for reads at
 * a given offset. Calls interrupted by a signal are repeated, but close is not, since the
 * descriptor is gone by then.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/utf8.h"
#include "platform/file.h"

namespace cv::platform {

namespace {

// O_CLOEXEC is added to every open so that programs started later do not inherit the descriptor.
Result<int> openWith(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(systemError("open", pathText(path), errno));
  return fd;
}

}  // namespace

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

Result<File> File::openRead(const std::filesystem::path& path) {
  auto fd = openWith(path, O_RDONLY, 0);
  if (!fd) return fail(fd.error());
  return File(*fd, path);
}

// Fails when anything exists at the path, even a dangling link, so the caller knows the file is
// its own.
Result<File> File::createExclusive(const std::filesystem::path& path, unsigned mode) {
  auto fd = openWith(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return fail(fd.error());
  return File(*fd, path);
}

// Without truncate the file is opened for appending: each write lands at the current end, whatever
// the position was.
Result<File> File::openWrite(const std::filesystem::path& path, unsigned mode, bool truncate) {
  auto fd = openWith(path, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND), mode);
  if (!fd) return fail(fd.error());
  return File(*fd, path);
}

// One read that may return less than size; 0 means the end of the file.
Result<size_t> File::read(void* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(handle_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(systemError("read", pathText(path_), errno));
  }
}

Result<size_t> File::readAt(void* buf, size_t size, int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(handle_, buf, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(systemError("read", pathText(path_), errno));
  }
}

// write(2) may take only part of the data, so the rest is offered again until nothing is left.
// After an error an unknown part may already be in the file.
Status File::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(handle_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", pathText(path_), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Flushes the data and the metadata needed to read it back, such as a changed size, but not
// timestamps.
Status File::syncData() {
  int rc;
  do {
    rc = ::fdatasync(handle_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(systemError("sync", pathText(path_), errno));
  return {};
}

// Only starts writing dirty pages out and reports nothing. It gives no durability; that takes
// syncData.
void File::startWriteback(int64_t offset, int64_t length) {
#if defined(__linux__)
  if (handle_ >= 0) {
    (void)::sync_file_range(handle_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  }
#else
  (void)offset;
  (void)length;
#endif
}

Result<int64_t> File::size() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return fail(systemError("stat", pathText(path_), errno));
  return static_cast<int64_t>(st.st_size);
}

void File::adviseSequential() {
  if (handle_ >= 0) (void)::posix_fadvise(handle_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Copies from the source's current position to this file's current position and returns the number
// of bytes, with both positions moved along.
Result<int64_t> File::copyDataFrom(File& from) {
  int64_t done = 0;
#ifdef __linux__
  struct stat st {};
  if (::fstat(from.handle_, &st) != 0) return fail(systemError("stat", pathText(from.path_), errno));
  // Tells the loop when to stop. Each call asks for up to 1 GiB, so a 3 GiB source needs at least
  // three rounds.
  const int64_t size = st.st_size;
  // The kernel copy up to the size the file had when it was opened; a file
  // that reports no size (some virtual files) is read to its end instead.
  while (size > 0 && done < size) {
    ssize_t n = ::copy_file_range(from.handle_, nullptr, handle_, nullptr, size_t{1} << 30, 0);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // Not supported between these files (other file systems, special
      // files, old kernels): copy through user space from where we are;
      // the kernel copy advanced both file offsets.
      if (e == EXDEV || e == ENOSYS || e == EOPNOTSUPP || e == EINVAL) return appendByReading(from, done, 1 << 16);
      return fail(systemError("copy", pathText(path_), e));
    }
    if (n == 0) return done;  // the file shrank
    done += n;
  }
  if (size > 0) return done;
#endif
  // Reached on Linux only for a source of reported size 0, and elsewhere for every copy.
  return appendByReading(from, done, 1 << 16);
}

// Reports the error that the destructor would drop, so writers should call it. A second call does
// nothing, because the handle is cleared before closing.
Status File::close() {
  if (handle_ < 0) return {};
  int fd = std::exchange(handle_, -1);
  // The descriptor is gone after close(2) even when it reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return fail(systemError("close", pathText(path_), errno));
  return {};
}

Result<int64_t> fileSizeAt(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(systemError("stat", pathText(path), errno));
  return static_cast<int64_t>(st.st_size);
}

// Cuts the file or extends it with zero bytes; the file must exist already.
Status truncatePath(const std::filesystem::path& path, int64_t size) {
  int rc;
  do {
    rc = ::truncate(path.c_str(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(systemError("truncate", pathText(path), errno));
  return {};
}

}  // namespace cv::platform
