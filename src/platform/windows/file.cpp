#include "platform/file.h"

#include <algorithm>
#include <utility>

#include "platform/windows/win.h"

namespace cv::platform {

namespace {

HANDLE h(NativeHandle n) { return static_cast<HANDLE>(n); }

Result<NativeHandle> openWith(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  HANDLE f = win::openFile(path, access, disposition, flags);
  if (!f) return fail(win::error("open", path));
  return static_cast<NativeHandle>(f);
}

// The attribute that stands for POSIX permission bits: read-only when the
// owner may not write.
DWORD attributesFor(unsigned mode) { return (mode & 0200) ? 0 : FILE_ATTRIBUTE_READONLY; }

}  // namespace

File::~File() {
  if (handle_ != kInvalidHandle) CloseHandle(h(handle_));
}

Result<File> File::openRead(const std::filesystem::path& path) {
  auto f = openWith(path, GENERIC_READ, OPEN_EXISTING);
  if (!f) return fail(f.error());
  return File(*f, path);
}

Result<File> File::createExclusive(const std::filesystem::path& path, unsigned mode) {
  // CREATE_NEW fails for any existing name, a link included.
  auto f = openWith(path, GENERIC_WRITE, CREATE_NEW, attributesFor(mode));
  if (!f) return fail(f.error());
  return File(*f, path);
}

Result<File> File::openWrite(const std::filesystem::path& path, unsigned mode, bool truncate) {
  auto f = openWith(path, GENERIC_WRITE, truncate ? CREATE_ALWAYS : OPEN_ALWAYS, attributesFor(mode));
  if (!f) return fail(f.error());
  File file(*f, path);
  if (!truncate) {
    // This program is the file's only writer: starting at the end is append.
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h(file.handle_), zero, nullptr, FILE_END)) return fail(win::error("seek", path));
  }
  return file;
}

Result<size_t> File::read(void* buf, size_t size) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!ReadFile(h(handle_), buf, want, &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return 0;
    return fail(win::error("read", path_, e));
  }
  return static_cast<size_t>(got);
}

Result<size_t> File::readAt(void* buf, size_t size, int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  // A read at an offset moves the handle's position; put it back, so that
  // sequential reads go on where they were (as after pread(2)).
  LARGE_INTEGER zero{}, position{};
  if (!SetFilePointerEx(h(handle_), zero, &position, FILE_CURRENT)) return fail(win::error("seek", path_));
  BOOL read = ReadFile(h(handle_), buf, want, &got, &at);
  DWORD e = read ? ERROR_SUCCESS : GetLastError();
  SetFilePointerEx(h(handle_), position, nullptr, FILE_BEGIN);
  if (!read) {
    if (e == ERROR_HANDLE_EOF) return 0;
    return fail(win::error("read", path_, e));
  }
  return static_cast<size_t>(got);
}

Status File::writeAll(std::string_view data) { return win::writeAll(h(handle_), data, path_); }

Status File::syncData() {
  if (!FlushFileBuffers(h(handle_))) return fail(win::error("sync", path_));
  return {};
}

void File::startWriteback(int64_t, int64_t) {
  // Windows has no call that starts writing a range without waiting.
}

Result<int64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h(handle_), &size)) return fail(win::error("stat", path_));
  return static_cast<int64_t>(size.QuadPart);
}

void File::adviseSequential() {
  // The cache manager notices sequential reads on its own.
}

Result<int64_t> File::copyDataFrom(File& from) { return appendByReading(from, 0, 1 << 20); }

Status File::close() {
  if (handle_ == kInvalidHandle) return {};
  HANDLE f = h(std::exchange(handle_, kInvalidHandle));
  if (!CloseHandle(f)) return fail(win::error("close", path_));
  return {};
}

Result<int64_t> fileSizeAt(const std::filesystem::path& path) {
  // Opening follows links, as stat(2) does.
  win::Handle f(win::openFile(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!f) return fail(win::error("stat", path));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.get(), &size)) return fail(win::error("stat", path));
  return static_cast<int64_t>(size.QuadPart);
}

Status truncatePath(const std::filesystem::path& path, int64_t size) {
  win::Handle f(win::openFile(path, GENERIC_WRITE, OPEN_EXISTING));
  if (!f) return fail(win::error("truncate", path));
  LARGE_INTEGER at{};
  at.QuadPart = size;
  if (!SetFilePointerEx(f.get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(f.get())) {
    return fail(win::error("truncate", path));
  }
  return {};
}

}  // namespace cv::platform
