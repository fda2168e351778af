#include "platform/copy.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/file.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "platform/windows/win.h"

namespace cv::platform {

namespace {

namespace fs = std::filesystem;

constexpr size_t kBufferSize = size_t{1} << 20;

// Hands at most `limit` bytes of `file` to the observer, from its start.
Status readBack(File& file, int64_t limit, const CopyObserver& observe) {
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  int64_t done = 0;
  while (done < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBufferSize), limit - done));
    auto n = file.read(buf.get(), want);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (auto st = observe(std::string_view(buf.get(), *n)); !st) return st;
    done += static_cast<int64_t>(*n);
  }
  return {};
}

Result<CopyMethod> copyBuffered(const fs::path& from, const fs::path& to, unsigned mode, int64_t limit,
                                const CopyObserver& observe) {
  auto in = File::openRead(from);
  if (!in) return fail(in.error());
  auto out = File::createExclusive(to, mode);
  if (!out) return fail(out.error());
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  int64_t done = 0;
  Status result;
  while (result && done < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBufferSize), limit - done));
    auto n = in->read(buf.get(), want);
    if (!n) {
      result = fail(n.error());
      break;
    }
    if (*n == 0) break;
    const std::string_view piece(buf.get(), *n);
    result = out->writeAll(piece);
    if (result) result = observe(piece);
    done += static_cast<int64_t>(*n);
  }
  Status closed = out->close();
  if (result && closed) return CopyMethod::buffered;
  (void)removePath(to);
  return fail(result ? closed.error() : result.error());
}

}  // namespace

Result<CopyMethod> copyFileObserved(const fs::path& from, const fs::path& to, unsigned mode, int64_t maxBytes,
                                    const CopyObserver& observe) {
  // Every reparse point counts as a link here, as in entryType().
  auto type = entryType(from);
  if (!type) return fail(type.error());
  if (*type != fs::file_type::regular) return fail(errNotRegularFile().wrap(pathText(from)));
  auto size = fileSizeAt(from);
  if (!size) return fail(size.error());
  const int64_t limit = maxBytes < 0 ? 0 : (maxBytes < INT64_MAX ? maxBytes + 1 : INT64_MAX);
  // A source longer than allowed is copied only as far as the observer
  // needs to see that it is.
  if (*size >= limit) return copyBuffered(from, to, mode, limit, observe);

  // COPY_FILE_FAIL_IF_EXISTS: the new file must not exist, as with an
  // exclusive create. The system's copy keeps the source's attributes; mod
  // files are written without the read-only one.
  if (!CopyFileExW(win::systemPath(from).c_str(), win::systemPath(to).c_str(), nullptr, nullptr, nullptr,
                   COPY_FILE_FAIL_IF_EXISTS)) {
    return fail(win::error("copy", to));
  }
  auto copy = File::openRead(to);
  Status checked = copy ? readBack(*copy, limit, observe) : fail(copy.error());
  if (copy) {
    Status closed = copy->close();
    if (checked && !closed) checked = closed;
  }
  if (checked) return CopyMethod::system;
  (void)removePath(to);
  return fail(checked.error());
}

}  // namespace cv::platform
