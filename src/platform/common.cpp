// The pieces of the platform layer that read the same on every system: they
// are built on the per-system calls of the headers below and make none of
// their own.
#include <system_error>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/net.h"
#include "platform/utf8.h"

namespace cv::platform {

std::string getEnvOr(const char* name, std::string fallback) {
  auto v = getEnv(name);
  // The fallback is used just for an unset variable; one that is set but empty comes back as the
  // empty string.
  return v ? std::move(*v) : std::move(fallback);
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidHandle)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the handle and then keep it as invalid. The close
  // error of the old file is dropped here, so call close() first where it matters.
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kInvalidHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

// `done` is the count copied before this call: with 4096 passed in and 100 bytes left to read, the
// result is 4196. After an error, the bytes appended so far stay in the file.
Result<int64_t> File::appendByReading(File& from, int64_t done, size_t bufferSize) {
  std::vector<char> buf(bufferSize);
  for (;;) {
    auto n = from.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) return done;
    if (auto st = writeAll(std::string_view(buf.data(), *n)); !st) return fail(st.error());
    done += static_cast<int64_t>(*n);
  }
}

const Error& errNotRegularFile() {
  static const Error err("not a regular file");
  return err;
}

Result<std::string> readRegularFilePrefix(const std::filesystem::path& path, size_t maxBytes, FinalLink link) {
  std::string out;
  if (auto st = readRegularFilePrefixInto(path, maxBytes, out, link); !st) return fail(st.error());
  return out;
}

Result<std::optional<int64_t>> regularFileSize(const fs::path& path) {
  auto type = entryType(path);
  if (!type) return fail(type.error());
  // entryType() reports a missing entry as a type, not an error, so the not-found error is built
  // here.
  if (*type == fs::file_type::not_found) {
    return fail(systemError("stat", pathText(path), std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (*type != fs::file_type::regular) return std::optional<int64_t>();
  auto size = fileSizeAt(path);
  if (!size) return fail(size.error());
  return std::optional<int64_t>(*size);
}

Result<std::string> readFile(const fs::path& path, int64_t maxBytes) {
  auto file = File::openRead(path);
  if (!file) return fail(file.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Tested before appending: with a limit of 10 and 8 bytes held, a read of 2 passes and a read
    // of 3 fails.
    if (static_cast<int64_t>(out.size() + *n) > maxBytes) {
      return failf("{}: file exceeds {} bytes", pathText(path), maxBytes);
    }
    out.append(buf, *n);
  }
}

Status removeTree(const fs::path& path) {
  auto type = entryType(path);
  if (!type) return fail(type.error());
  if (*type == fs::file_type::not_found) return {};
  // A link has its own type, so it skips this branch and is removed itself. Children go first
  // because removePath() takes only empty folders; the first failure stops the walk, with earlier
  // entries already gone.
  if (*type == fs::file_type::directory) {
    auto children = listFolder(path);
    if (!children) return fail(children.error());
    for (const auto& child : *children) {
      if (auto st = removeTree(path / child.name); !st) return st;
    }
  }
  auto st = removePath(path);
  // The entry may have vanished since its type was read, which still counts as removed.
  if (!st && isNotExist(st.error())) return {};
  return st;
}

GuardFile& GuardFile::operator=(GuardFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalidHandle);
  }
  return *this;
}

Status createFileExclusive(const fs::path& path, std::string_view data, unsigned mode) {
  auto file = File::createExclusive(path, mode);
  // Returning here leaves a file that already existed untouched; the removal below applies only to
  // one created by this call.
  if (!file) return fail(file.error());
  Status st = file->writeAll(data);
  if (st) st = file->close();
  if (!st) {
    (void)file->close();
    (void)removePath(path);
  }
  return st;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    sock_ = std::exchange(other.sock_, kInvalidSocket);
    port_ = other.port_;
  }
  return *this;
}

// The caller now owns the socket and must close it.
SocketHandle TcpListener::release() { return std::exchange(sock_, kInvalidSocket); }

}  // namespace cv::platform
