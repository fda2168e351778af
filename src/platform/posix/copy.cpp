#include "platform/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace cv::platform {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Status FileHandle::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(systemError("close", path_.string(), errno));
  return {};
}

Result<FileHandle> openForRead(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path.string(), errno));
  return FileHandle(fd, path);
}

Result<FileHandle> createNewFile(const fs::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(systemError("open", path.string(), errno));
  return FileHandle(fd, path);
}

namespace {

Result<int64_t> copyByReading(FileHandle& from, FileHandle& to, int64_t done) {
  static constexpr size_t kBuf = 1 << 16;
  char buf[kBuf];
  for (;;) {
    ssize_t n = ::read(from.fd(), buf, kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", from.path().string(), errno));
    }
    if (n == 0) return done;
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(to.fd(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(systemError("write", to.path().string(), errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    done += n;
  }
}

}  // namespace

Result<int64_t> copyFileData(FileHandle& from, FileHandle& to) {
  int64_t done = 0;
#ifdef __linux__
  struct stat st{};
  if (::fstat(from.fd(), &st) != 0) return fail(systemError("stat", from.path().string(), errno));
  const int64_t size = st.st_size;
  // The kernel copy up to the size the file had when it was opened; a file
  // that reports no size (some virtual files) is read to its end instead.
  while (size > 0 && done < size) {
    ssize_t n = ::copy_file_range(from.fd(), nullptr, to.fd(), nullptr, size_t{1} << 30, 0);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // Not supported between these files (other file systems, special
      // files, old kernels): copy through user space from where we are;
      // the kernel copy advanced both file offsets.
      if (e == EXDEV || e == ENOSYS || e == EOPNOTSUPP || e == EINVAL) return copyByReading(from, to, done);
      return fail(systemError("copy", to.path().string(), e));
    }
    if (n == 0) return done;  // the file shrank
    done += n;
  }
  if (size > 0) return done;
#endif
  return copyByReading(from, to, done);
}

Status makeDirExclusive(const fs::path& path, unsigned mode) {
  if (::mkdir(path.c_str(), mode) != 0) return fail(systemError("mkdir", path.string(), errno));
  return {};
}

Result<std::string> readFilePrefix(const fs::path& path, int64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path.string(), errno));
  FileHandle f(fd, path);
  std::string out;
  char buf[65536];
  while (static_cast<int64_t>(out.size()) < maxBytes) {
    size_t want = sizeof buf;
    int64_t left = maxBytes - static_cast<int64_t>(out.size());
    if (left < static_cast<int64_t>(want)) want = static_cast<size_t>(left);
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (auto st = f.close(); !st) return fail(st.error());
  return out;
}

int64_t currentProcessID() { return static_cast<int64_t>(::getpid()); }

}  // namespace cv::platform
