/*
 * Copies a regular file into a file it creates itself and shows the copied bytes, in order, to an
 * observer. The entry function opens and checks both files, then hands their descriptors to a
 * copier that tries a clone, then the kernel's range copy, then reads and writes through a buffer.
 * All three work with explicit offsets, so the descriptors' own positions play no part and one way
 * can take over where another stopped. A failure in copying, observing or closing removes the new
 * file.
 */
#include "platform/copy.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "platform/files.h"
#include "platform/posix/fd.h"
#include "platform/utf8.h"

namespace cv::platform {

namespace {

namespace fs = std::filesystem;

// A piece of the kernel copy; each is read back before the next one.
constexpr int64_t kCopyPiece = int64_t{8} << 20;
// Serves both for reading the new file back and for the buffered copy, so the observer gets at
// most 1 MiB per call.
constexpr size_t kBufferSize = size_t{1} << 20;

// Returns a bare descriptor that the caller must put into an Fd at once, or an early return would
// leak it.
Result<int> openFd(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(systemError("open", pathText(path), errno));
  return fd;
}

// May return fewer bytes than asked for; 0 means the end of the file, so callers loop and advance
// the offset themselves.
Result<size_t> preadSome(int fd, char* buf, size_t size, int64_t offset, const fs::path& path) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(systemError("read", pathText(path), errno));
  }
}

Status pwriteAll(int fd, std::string_view data, int64_t offset, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", pathText(path), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// Runs one copy. It borrows the descriptors and keeps references to the paths and the observer, so
// all of them must outlive it.
class Copier {
 public:
  Copier(int in, int out, const fs::path& from, const fs::path& to, int64_t limit, const CopyObserver& observe)
      : in_(in), out_(out), from_(from), to_(to), limit_(limit), observe_(observe), buf_(new char[kBufferSize]) {}

  Result<CopyMethod> run(int64_t sourceSize) {
#ifdef FICLONE
    // A clone shares the source's extents: nothing is written but the
    // metadata, and the read-back below sees the new file's own bytes.
    if (sourceSize < limit_ && ::ioctl(out_, FICLONE, in_) == 0) {
      if (auto st = readBack(0, limit_); !st) return fail(st.error());
      return CopyMethod::clone;
    }
#else
    (void)sourceSize;
#endif
#ifdef __linux__
    while (done_ < limit_) {
      // Copies of the offset, because the call advances what it is given; done_ moves only after
      // the piece has been observed.
      off_t inOff = static_cast<off_t>(done_), outOff = static_cast<off_t>(done_);
      const size_t want = static_cast<size_t>(std::min(kCopyPiece, limit_ - done_));
      ssize_t n = ::copy_file_range(in_, &inOff, out_, &outOff, want, 0);
      if (n < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        // Not between these files (other file systems, old kernels): the
        // rest goes through a buffer.
        if (e == EXDEV || e == ENOSYS || e == EOPNOTSUPP || e == EINVAL) return buffered(done_ > 0);
        return fail(systemError("copy", pathText(to_), e));
      }
      // The source ended before the limit, the usual way out: a 20 MiB file may go as 8, 8 and 4
      // MiB, then 0.
      if (n == 0) return CopyMethod::kernel;
      if (auto st = readBack(done_, n); !st) return fail(st.error());
      done_ += n;
    }
    return CopyMethod::kernel;
#else
    return buffered(false);
#endif
  }

 private:
  // Hands `length` bytes of the new file from `offset` to the observer (to
  // its end when it is shorter).
  Status readBack(int64_t offset, int64_t length) {
    const int64_t end = offset + length;
    while (offset < end) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBufferSize), end - offset));
      auto n = preadSome(out_, buf_.get(), want, offset, to_);
      if (!n) return fail(n.error());
      // The file ends before the range does, as after a clone, where the range asked for is the
      // whole limit.
      if (*n == 0) return {};
      if (auto st = observe_(std::string_view(buf_.get(), *n)); !st) return st;
      offset += static_cast<int64_t>(*n);
    }
    return {};
  }

  // Carries on at done_, so bytes the kernel already copied are neither written nor observed
  // twice. The result still says kernel if any were.
  Result<CopyMethod> buffered(bool afterKernel) {
    while (done_ < limit_) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBufferSize), limit_ - done_));
      auto n = preadSome(in_, buf_.get(), want, done_, from_);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      const std::string_view piece(buf_.get(), *n);
      if (auto st = pwriteAll(out_, piece, done_, to_); !st) return fail(st.error());
      if (auto st = observe_(piece); !st) return fail(st.error());
      done_ += static_cast<int64_t>(*n);
    }
    return afterKernel ? CopyMethod::kernel : CopyMethod::buffered;
  }

  int in_, out_;
  const fs::path& from_;
  const fs::path& to_;
  const int64_t limit_;
  const CopyObserver& observe_;
  std::unique_ptr<char[]> buf_;
  // Bytes copied and observed so far, which is also the next offset in both files.
  int64_t done_ = 0;
};

}  // namespace

Result<CopyMethod> copyFileObserved(const fs::path& from, const fs::path& to, unsigned mode, int64_t maxBytes,
                                    const CopyObserver& observe) {
  // O_NONBLOCK: a FIFO in the source's place must not stall the open.
  auto in = openFd(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!in) return fail(in.error());
  Fd inFd(*in);
  struct stat st {};
  // Asks the open descriptor, not the path, so the check holds for the very file that is read.
  if (::fstat(inFd.fd, &st) != 0) return fail(systemError("stat", pathText(from), errno));
  if (!S_ISREG(st.st_mode)) return fail(errNotRegularFile().wrap(pathText(from)));

  // Readable as well as writable because the copier reads the new file back. O_EXCL leaves an
  // existing file alone and makes sure the unlink below removes only a file created here.
  auto out = openFd(to, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (!out) return fail(out.error());
  Fd outFd(*out);
  // One byte beyond the maximum, so that an oversized source shows: with maxBytes 100, a 150-byte
  // file yields 101 observed bytes. INT64_MAX stays as it is to avoid overflow, and a negative
  // maximum copies nothing.
  const int64_t limit = maxBytes < 0 ? 0 : (maxBytes < INT64_MAX ? maxBytes + 1 : INT64_MAX);
  Copier copier(inFd.fd, outFd.fd, from, to, limit, observe);
  auto copied = copier.run(static_cast<int64_t>(st.st_size));
  Status closed;
  // Taking the descriptor out of outFd keeps its destructor from closing the same number again.
  if (::close(std::exchange(outFd.fd, -1)) != 0 && errno != EINTR) {
    closed = fail(systemError("close", pathText(to), errno));
  }
  if (copied && closed) return copied;
  (void)::unlink(to.c_str());
  return fail(copied ? closed.error() : copied.error());
}

}  // namespace cv::platform
