/*
 * Reads a verified package ZIP through libarchive and turns it into mod files on disk. An archive
 * is read in forward passes: rewind starts one, next moves to an entry, and readBlock delivers
 * that entry's data until it returns an empty view. Measuring and extracting share the same
 * opening steps: open the file, match the lock file against the expected ID and digest, then vet
 * every entry. Extraction adds a pass that vets again and writes, and ends by looking for each
 * listed mod's ModInfo.xml. The running size sum belongs to one pass and starts from 0 in each.
 */
#include "service/package_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/copy_checkpoint.h"
#include "core/safe_paths.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "service/archive_support.h"

namespace cv {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// ZipArchive

// The file is opened once and read through one buffer for the life of the
// archive; a new pass starts a new reader over the same file and buffer, and
// a pass that has not read anything yet is not started again.
struct ZipArchive::Impl {
  static constexpr size_t kBufferSize = 1 << 20;

  fs::path path;
  platform::File file;
  int64_t fileSize = 0;
  // Offset of the next read in the file. The three callbacks move it on libarchive's behalf, and
  // openArchive sets it back to 0.
  int64_t position = 0;
  std::unique_ptr<char[]> buffer;
  // Owned here and released by closeArchive. `entry` below points into this reader's memory, so
  // the two are cleared together.
  archive* a = nullptr;
  archive_entry* entry = nullptr;
  bool entryDone = true;
  // No entry of the current pass has been read.
  bool atStart = false;

  ~Impl() { closeArchive(); }

  void closeArchive() {
    if (a != nullptr) archive_read_free(a);
    a = nullptr;
    entry = nullptr;
    atStart = false;
  }

  static la_ssize_t readCallback(archive* ar, void* data, const void** out) {
    auto* self = static_cast<Impl*>(data);
    // Clamped at 0 because a seek may have left the position beyond the end of the file. The
    // callback then returns 0, which libarchive takes as the end of the file.
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(kBufferSize, std::max<int64_t>(self->fileSize - self->position, 0)));
    *out = self->buffer.get();
    if (want == 0) return 0;
    auto n = self->file.readAt(self->buffer.get(), want, self->position);
    if (!n) {
      archive_set_error(ar, EIO, "%s", n.error().message().c_str());
      return -1;
    }
    // A short read is fine: only the bytes actually read move the position, and the next call
    // continues from there.
    self->position += static_cast<int64_t>(*n);
    return static_cast<la_ssize_t>(*n);
  }

  static la_int64_t skipCallback(archive*, void* data, la_int64_t request) {
    auto* self = static_cast<Impl*>(data);
    // Reports the distance really skipped, which is shorter than the request near the end: with
    // 1000 bytes in the file and the position at 900, a request for 300 skips 100.
    const int64_t step = std::clamp<int64_t>(request, 0, std::max<int64_t>(self->fileSize - self->position, 0));
    self->position += step;
    return step;
  }

  static la_int64_t seekCallback(archive* ar, void* data, la_int64_t offset, int whence) {
    auto* self = static_cast<Impl*>(data);
    int64_t base = 0;
    if (whence == SEEK_CUR) base = self->position;
    if (whence == SEEK_END) base = self->fileSize;
    // Compared against the base before adding, so the sum can neither go below 0 nor overflow. In
    // a file of 1000 bytes, SEEK_END with -22 gives 978, while -1001 is refused. SEEK_SET keeps
    // the base at 0.
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > INT64_MAX - base)) {
      archive_set_error(ar, EINVAL, "seek outside the archive");
      return ARCHIVE_FATAL;
    }
    self->position = base + offset;
    return self->position;
  }

  // Runs once, before the first openArchive. The size taken here bounds every later read, skip and
  // SEEK_END for the life of the archive.
  Status openFile() {
    auto opened = platform::File::openRead(path);
    if (!opened) return fail(opened.error());
    auto size = opened->size();
    if (!size) return fail(size.error());
    file = std::move(*opened);
    fileSize = *size;
    buffer = std::make_unique<char[]>(kBufferSize);
    return {};
  }

  Status openArchive() {
    // Makes a rewind directly after open free, since no header has been read from that reader yet.
    if (atStart) return {};
    closeArchive();
    a = archive_read_new();
    if (a == nullptr) return fail("cannot allocate an archive reader");
    archive_read_support_format_zip_seekable(a);
    // Entry names without the ZIP's UTF-8 flag are read as UTF-8 too, not in
    // the system's code page (which differs between Windows and Linux).
    archive_read_set_format_option(a, "zip", "hdrcharset", "UTF-8");
    // The previous pass left the position wherever its last read ended, and the new reader expects
    // to begin at the first byte.
    position = 0;
    archive_read_set_read_callback(a, readCallback);
    archive_read_set_skip_callback(a, skipCallback);
    archive_read_set_seek_callback(a, seekCallback);
    // libarchive keeps this pointer for the whole pass. It stays valid when a ZipArchive is moved,
    // because the Impl lives on the heap and only the unique_ptr changes hands.
    archive_read_set_callback_data(a, this);
    if (archive_read_open1(a) != ARCHIVE_OK) {
      // The error is built while the reader still exists; closeArchive frees it on the next line.
      Error e = archiveError(a, "not a readable ZIP archive");
      closeArchive();
      return fail(e);
    }
    entryDone = true;
    atStart = true;
    return {};
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(const fs::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  if (auto st = impl->openFile(); !st) return fail(st.error());
  if (auto st = impl->openArchive(); !st) return fail(st.error());
  return ZipArchive(std::move(impl));
}

Status ZipArchive::rewind() { return impl_->openArchive(); }

Result<std::optional<ZipArchive::Entry>> ZipArchive::next() {
  // The reader is null after a rewind that failed to reopen the archive.
  if (impl_->a == nullptr) return fail("archive is closed");
  archive_entry* e = nullptr;
  // Cleared before the read, so that even a failed header read makes the next rewind start a new
  // reader.
  impl_->atStart = false;
  int rc = archive_read_next_header(impl_->a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<Entry>{};
  // Warnings still deliver a usable header and pass. libarchive's codes fall with severity, so
  // anything below ARCHIVE_WARN is a real failure.
  if (rc < ARCHIVE_WARN) return fail(archiveError(impl_->a, "cannot read the next archive entry"));
  impl_->entry = e;
  impl_->entryDone = false;
  Entry out;
  out.name = archiveEntryName(e);
  out.sizeKnown = archive_entry_size_is_set(e) != 0;
  out.size = out.sizeKnown ? archive_entry_size(e) : 0;
  out.symlink = archive_entry_filetype(e) == AE_IFLNK;
  out.encrypted = archive_entry_is_encrypted(e) != 0;
  return std::optional<Entry>(std::move(out));
}

Result<std::string_view> ZipArchive::readBlock() {
  if (impl_->a == nullptr || impl_->entry == nullptr) return fail("no archive entry is open");
  // Once the end has been seen, further calls keep returning an empty view without asking
  // libarchive again.
  if (impl_->entryDone) return std::string_view();
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int rc = archive_read_data_block(impl_->a, &buf, &size, &offset);
  if (rc == ARCHIVE_EOF) {
    impl_->entryDone = true;
    return std::string_view();
  }
  // Stricter than next(): a mere warning while reading data fails the entry too.
  if (rc != ARCHIVE_OK) return fail(archiveError(impl_->a, "cannot read the archive entry"));
  return std::string_view(static_cast<const char*>(buf), size);
}

// ---------------------------------------------------------------------------
// Lock file and the package passes

Result<PackageLock> readPackageLock(ZipArchive& zip) {
  // The lock file may stand anywhere in the archive, so the search starts at the first entry. The
  // pass is left in the middle, and a caller that wants every entry has to rewind.
  if (auto st = zip.rewind(); !st) return fail(st.error());
  for (;;) {
    auto next = zip.next();
    if (!next) return fail(next.error());
    const std::optional<ZipArchive::Entry>& found = *next;
    if (!found) return fail("approved package is missing its Cindervale lock file");
    const auto& entry = *found;
    if (entry.name != kPackageLockName) continue;
    if (entry.encrypted) return fail("the Cindervale lock file is encrypted");
    std::string text;
    while (static_cast<int64_t>(text.size()) < kPackageLockLimit) {
      auto block = zip.readBlock();
      if (!block) return fail(block.error());
      if (block->empty()) break;
      // The loop condition keeps this above 0. With 1048000 bytes already collected, 576 are left,
      // and a larger block is cut to that.
      const size_t room = static_cast<size_t>(kPackageLockLimit) - text.size();
      text.append(block->substr(0, room));
    }
    PackageLock lock;
    if (auto st = json::decodeFirst(text, lock); !st) return fail(st.error());
    return lock;
  }
}

namespace {

Result<ZipArchive> openVerifiedPackage(const fs::path& package, std::string_view displayName) {
  auto zip = ZipArchive::open(package);
  if (!zip) {
    return fail(
        Error::withCause(fmt::format("open verified package {}: {}", displayName, zip.error().message()), zip.error()));
  }
  return zip;
}

// Compares what the lock file states with the values the caller expects, ignoring ASCII case. The
// package's own bytes are not hashed here.
Result<PackageLock> readMatchingLock(ZipArchive& zip, std::string_view canonicalID, std::string_view sha256) {
  auto lock = readPackageLock(zip);
  if (!lock) return lock;
  if (!equalFoldASCII(lock->canonicalID, canonicalID) || !equalFoldASCII(lock->archiveSHA256, sha256)) {
    return fail("downloaded package changed after verification");
  }
  return lock;
}

// The checks every entry passes, in this order, before it counts or is
// written. Returns the cleaned path.
Result<std::string> vetEntry(const ZipArchive::Entry& entry, int64_t& sum) {
  auto clean = safeZipPath(entry.name);
  if (!clean) return clean;
  if (*clean != kPackageLockName && !clean->starts_with("Mods/")) {
    return fail("approved package has an unexpected file path");
  }
  if (entry.symlink) return fail("approved package contains a symlink");
  // Subtracting from the limit avoids overflowing the sum, and the sum never passes the limit, so
  // the difference is not negative. At a sum of 107374182000, an entry of 400 bytes still fits and
  // one of 401 is refused.
  if (entry.size < 0 || entry.size > kPackageExpandedLimit - sum) {
    return fail("approved package exceeds the expanded local safety limit");
  }
  sum += entry.size;
  return clean;
}

// One pass over every entry's directory record: the sum of the sizes, or
// the first entry that fails the checks.
Result<int64_t> vetAllEntries(const Context& ctx, ZipArchive& zip) {
  // The lock file search stopped partway through its pass, so the count has to begin again at the
  // first entry.
  if (auto st = zip.rewind(); !st) return fail(st.error());
  int64_t sum = 0;
  for (;;) {
    if (auto st = ctx.check(); !st) return fail(st.error());
    auto next = zip.next();
    if (!next) return fail(next.error());
    const std::optional<ZipArchive::Entry>& entry = *next;
    if (!entry) return sum;
    if (auto clean = vetEntry(*entry, sum); !clean) return fail(clean.error());
  }
}

// Builds texts such as "extract Mods/A/x.xml from Pack: cause" and keeps the original error
// attached as the cause.
Status entryError(std::string_view verb, std::string_view path, std::string_view displayName, const Error& cause) {
  return fail(Error::withCause(fmt::format("{} {} from {}: {}", verb, path, displayName, cause.message()), cause));
}

Status extractEntry(const Context& ctx, ZipArchive& zip, const ZipArchive::Entry& entry, const std::string& clean,
                    const fs::path& dest, std::string_view displayName, StagedFiles* written) {
  if (auto st = platform::makeDirs(dest.parent_path(), 0755); !st) return st;
  if (entry.encrypted) return entryError("open", clean, displayName, Error("entry is encrypted"));
  auto file = platform::File::createExclusive(dest, 0644);
  if (!file) return fail(file.error());

  // Held back rather than returned at once, so that the file is closed on every path out of the
  // loop. It also takes precedence over an error from the close.
  std::optional<Error> copyErr;
  int64_t done = 0;
  // The bytes pass through here anyway: their digest is what a later stage
  // checks a copy of this file against.
  std::optional<Sha256> hash;
  if (written != nullptr) hash.emplace();
  CopyCheckpoint checkpoint(ctx);
  for (;;) {
    if (auto ce = checkpoint.at(done)) {
      // The stage under construction is removed by the caller; the
      // cancellation is returned as it is, not as a failed entry.
      (void)file->close();
      return fail(*ce);
    }
    auto block = zip.readBlock();
    if (!block) {
      copyErr = block.error();
      break;
    }
    if (block->empty()) break;
    // The directory's size is what the capacity check counted: an entry
    // that inflates beyond it is refused instead of filling the disk.
    if (entry.sizeKnown && static_cast<int64_t>(block->size()) > entry.size - done) {
      copyErr = Error("entry holds more data than its declared size");
      break;
    }
    if (auto st = file->writeAll(*block); !st) {
      copyErr = st.error();
      break;
    }
    // Hashed only after the write succeeded, so the digest and `done` describe the same bytes.
    if (hash) hash->update(*block);
    done += static_cast<int64_t>(block->size());
  }
  auto closeSt = file->close();
  if (copyErr) return entryError("extract", clean, displayName, *copyErr);
  // A close can report a write that failed late, so the file is recorded as written only after it.
  if (!closeSt) return entryError("finish", clean, displayName, closeSt.error());
  if (written != nullptr) written->push_back({clean, done, hash->finishHex()});
  return {};
}

}  // namespace

Result<int64_t> packageExpandedSize(const Context& ctx, const fs::path& package, const ClientArtifact& artifact) {
  auto zip = openVerifiedPackage(package, artifact.displayName);
  if (!zip) return fail(zip.error());
  if (auto lock = readMatchingLock(*zip, artifact.canonicalID, artifact.sha256); !lock) return fail(lock.error());
  return vetAllEntries(ctx, *zip);
}

Status extractPackage(const Context& ctx, const fs::path& package, const fs::path& root, std::string_view canonicalID,
                      std::string_view displayName, std::string_view sha256, StagedFiles* written) {
  auto zip = openVerifiedPackage(package, displayName);
  if (!zip) return fail(zip.error());
  auto lock = readMatchingLock(*zip, canonicalID, sha256);
  if (!lock) return fail(lock.error());
  // Every entry is vetted from the directory before the first byte is
  // written, so a hostile entry late in the archive leaves nothing behind.
  if (auto sum = vetAllEntries(ctx, *zip); !sum) return fail(sum.error());

  // Vetting ran to the end of the archive, so writing needs a pass of its own.
  if (auto st = zip->rewind(); !st) return st;
  int64_t sum = 0;
  for (;;) {
    if (auto st = ctx.check(); !st) return st;
    auto next = zip->next();
    if (!next) return fail(next.error());
    const std::optional<ZipArchive::Entry>& found = *next;
    if (!found) break;
    const auto& entry = *found;
    auto clean = vetEntry(entry, sum);
    if (!clean) return fail(clean.error());
    // Folder entries are not created for themselves: extractEntry makes the parents of each file,
    // so an empty folder in the package does not appear on disk. The slash is looked for in the
    // stored name.
    if (*clean == kPackageLockName || entry.name.ends_with('/')) continue;
    auto dest = safeDestination(root, *clean);
    if (!dest) return fail(dest.error());
    // Anything already at the destination stops the extraction, whether an earlier entry or an
    // earlier package under the same root put it there. A failed lookup counts as a conflict too.
    if (auto type = platform::entryType(*dest); !type || *type != fs::file_type::not_found) {
      return failf("approved packages conflict at {}", *clean);
    }
    if (auto st = extractEntry(ctx, *zip, entry, *clean, *dest, displayName, written); !st) return st;
  }

  for (const auto& mod : lock->mods) {
    // The folder name comes from the lock file, not from a vetted entry, so it is checked before
    // it becomes part of a path.
    if (!safeFolder(mod.folder)) return fail("approved package has an invalid mod folder");
    if (auto type = platform::targetType(root / "Mods" / pathFromText(mod.folder) / "ModInfo.xml");
        !type || *type == fs::file_type::not_found) {
      return failf("approved package is missing ModInfo.xml for {}", mod.folder);
    }
  }
  return {};
}

}  // namespace cv
