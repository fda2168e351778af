/*
 * Checks a downloaded ZIP, 7z or RAR mod archive and extracts its approved mods into a stage.
 * buildProviderPlanAfterIdentity scans the archive without writing, compares its ModInfo.xml paths
 * with the approved ones and gives each top-level mod root a folder;
 * extractProviderArchiveWithPlan then writes the entries under those roots. The extraction opens
 * the archive anew, so it checks names, links and sizes again instead of relying on the scan. ZIP
 * and 7z share ArchiveReader, while RAR pairs a header reader with a libarchive decoder that must
 * advance in step. All formats write through writeProviderEntry.
 */
#include "provider/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/copy_checkpoint.h"
#include "core/safe_paths.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "provider/evidence.h"
#include "service/archive_support.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

// One MiB, the upper bound of the buffer in writeProviderEntry.
constexpr size_t kCopyBuffer = 1 << 20;

std::string_view finalElement(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// "A/B/ModInfo.xml" gives "A/B". A bare "ModInfo.xml" gives an empty folder, which the plan reads
// as the whole archive being one mod.
std::string_view folderPart(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
}

// Matches in any letter case and at any depth, so nested manifests enter the inventory as well.
bool isModInfo(std::string_view cleaned) { return equalFoldASCII(finalElement(cleaned), "ModInfo.xml"); }

// A cleaned entry path of at most 256 bytes, or nothing.
std::optional<std::string> cleanedEntryPath(std::string_view name) {
  // The length limit applies to the cleaned path, not to the raw name.
  auto cleaned = safeProviderArchivePath(name);
  if (!cleaned || cleaned->size() > kMaxProviderEntryPath) return std::nullopt;
  return std::move(*cleaned);
}

// Brings names to one separator, so that openData can compare the spellings of two different
// readers.
std::string withSlashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// A ZIP (read through its central directory) or 7z archive.
class ArchiveReader {
 public:
  enum class Format { zip, sevenZip };
  struct Entry {
    std::string name;
    bool directory = false;
    bool link = false;
    bool encrypted = false;
    // Stays 0 when the archive does not state a size. Such an entry is then accepted by
    // writeProviderEntry only if it really is empty.
    int64_t size = 0;
    // A ZIP entry packed with a method the decoder lacks: the method's name.
    std::optional<std::string> undecodable;
  };

  ArchiveReader() = default;
  // The reader owns a raw libarchive handle; a copy would free it twice.
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  // Frees the handle on early returns. Callers that need the closing error call close() themselves
  // first.
  ~ArchiveReader() { (void)close(); }

  // Just the requested format is enabled and no outer compression filter, so a file of another
  // kind fails here or at its first header. After a failed open the handle stays set and the
  // destructor frees it.
  Status open(const fs::path& path, Format format) {
    format_ = format;
    a_ = archive_read_new();
    if (a_ == nullptr) return fail("cannot allocate an archive reader");
    if (format == Format::zip) {
      archive_read_support_format_zip_seekable(a_);
    } else {
      archive_read_support_format_7zip(a_);
    }
    archive_read_support_filter_none(a_);
    if (openArchiveFile(a_, path) != ARCHIVE_OK) return fail(archiveError(a_, "cannot open"));
    return {};
  }

  // With `probe`, a ZIP entry's packing method is tried (which reads from
  // its data: only while listing).
  Result<std::optional<Entry>> next(bool probe = false) {
    // An empty optional marks the end of the archive, which keeps it apart from a read error.
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a_, &e);
    if (rc == ARCHIVE_EOF) return std::optional<Entry>{};
    // libarchive's codes fall with severity: a warning still delivers a usable entry, and only
    // codes below ARCHIVE_WARN are failures.
    if (rc < ARCHIVE_WARN) return fail(archiveError(a_, "cannot read the next entry"));
    Entry out;
    out.name = archiveEntryName(e);
    const auto type = archive_entry_filetype(e);
    out.directory = type == AE_IFDIR;
    // Hard links count as links too, as they also refer to another path instead of carrying plain
    // content.
    out.link = type == AE_IFLNK || archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr;
    out.encrypted = archive_entry_is_data_encrypted(e) != 0;
    out.size = archive_entry_size_is_set(e) != 0 ? archive_entry_size(e) : 0;
    // The trial would read from the entry's data, so it is skipped where there is none to decode
    // or where encryption would make it fail for another reason.
    if (probe && format_ == Format::zip && !out.directory && !out.link && !out.encrypted) {
      out.undecodable = zipMethodProblem();
    }
    return std::optional<Entry>(std::move(out));
  }

  // Returns 0 at the end of the current entry.
  Result<size_t> read(char* buf, size_t size) {
    const la_ssize_t n = archive_read_data(a_, buf, size);
    if (n < 0) return fail(archiveError(a_, "cannot read the entry"));
    return static_cast<size_t>(n);
  }

  // Clearing a_ makes a second call harmless, which the destructor relies on after an explicit
  // close. The error text is taken before the handle that holds it is freed.
  Status close() {
    if (a_ == nullptr) return {};
    const int rc = archive_read_close(a_);
    Status st;
    if (rc != ARCHIVE_OK) st = fail(archiveError(a_, "cannot close the archive"));
    archive_read_free(a_);
    a_ = nullptr;
    return st;
  }

  // The ZIP reader names the current entry's packing method in the format's
  // name, "ZIP 2.0 (deflation)", from the local header alone. Stored and
  // Deflate entries always decode; for any other method one byte is decoded
  // as a trial (the decoder may have been built without it, and Deflate64,
  // which 7-Zip and Windows use for large files, has none). The method's
  // name when the trial fails.
  std::optional<std::string> zipMethodProblem() {
    const char* name = archive_format_name(a_);
    std::string_view format = name != nullptr ? std::string_view(name) : std::string_view();
    std::string method = "unknown";
    // For "ZIP 2.0 (deflation)" the bracket is at 8 and the length is 19, so 19 - 8 - 2 = 9
    // characters are taken: "deflation". A name without brackets leaves "unknown", which leads to
    // the trial.
    if (auto open = format.rfind('('); open != std::string_view::npos && format.ends_with(')')) {
      method = std::string(format.substr(open + 1, format.size() - open - 2));
    }
    if (method == "uncompressed" || method == "deflation") return std::nullopt;
    if (method == "??") method = "unknown";
    char probe = 0;
    // This consumes a byte of the entry, so the entry can no longer be read from its start through
    // this reader.
    if (archive_read_data(a_, &probe, 1) >= 0) return std::nullopt;
    if (method == "deflation-64-bit") return std::string("Deflate64");
    return method;
  }

 private:
  archive* a_ = nullptr;
  Format format_ = Format::zip;
};

// Failures of the reader get the `unreadable` prefix. Cancellations and broken limits keep their
// own text, as they do not mean that the file is unreadable.
Result<ProviderScan> scanListed(const Context& ctx, const fs::path& path, ArchiveReader::Format format,
                                std::string_view unreadable) {
  const auto notReadable = [&](const Error& e) {
    return fail(Error::withCause(fmt::format("{}: {}", unreadable, e.message()), e));
  };
  ArchiveReader reader;
  if (auto st = reader.open(path, format); !st) return notReadable(st.error());
  // The whole listing first: its length is checked before any entry.
  std::vector<ArchiveReader::Entry> entries;
  int64_t count = 0;
  for (;;) {
    if (auto st = ctx.check(); !st) return fail(st.error());
    auto next = reader.next(true);
    if (!next) return notReadable(next.error());
    std::optional<ArchiveReader::Entry>& entry = *next;
    if (!entry) break;
    // Entries beyond the limit are counted but not stored: memory stays bounded and the message
    // can still give the full count.
    if (++count <= kMaxProviderEntries) entries.push_back(std::move(*entry));
  }
  if (count > kMaxProviderEntries) {
    return failf("provider archive contains {} entries; limit is {}", count, kMaxProviderEntries);
  }
  ProviderScan scan;
  for (const auto& e : entries) {
    auto cleaned = cleanedEntryPath(e.name);
    // The path and link checks come before folders are skipped, so a folder with an unsafe name
    // refuses the archive as well.
    if (!cleaned) return failf("provider archive contains an unsafe path: {}", e.name);
    if (e.link) return failf("provider archive contains a symbolic link: {}", e.name);
    if (e.directory) continue;
    // Subtracting from the limit avoids an overflowing sum. With 100 bytes left, an entry of 100
    // passes and one of 101 is refused. Entries outside every mod root count too.
    if (e.size < 0 || e.size > kMaxProviderExpandedBytes - scan.expandedSize) {
      return fail("provider archive exceeds the expanded local safety limit");
    }
    // Stored in lower case to match the approved set, so two names that differ only in case count
    // as one.
    if (isModInfo(*cleaned)) scan.inventory.insert(toLowerASCII(*cleaned));
    scan.expandedSize += e.size;
    // Only noted here: the targets are not known yet, and an entry that will not be extracted does
    // no harm.
    if (e.encrypted || e.undecodable) scan.blocked.push_back({*cleaned, e.encrypted, e.undecodable.value_or("")});
  }
  if (auto st = reader.close(); !st) return notReadable(st.error());
  return scan;
}

// The outcome of an extraction, with the error of closing its archive.
Status withClose(const Status& result, const Status& closed) {
  // When both fail, both errors are kept; otherwise the one that failed is returned, or success.
  if (!result && !closed) return fail(Error::join({result.error(), closed.error()}));
  return result ? closed : result;
}

// `archiveName` names the archive in errors; `hook` is asked before each
// flush.
Status extractListed(const Context& ctx, const fs::path& path, ArchiveReader::Format format, const fs::path& stage,
                     const std::vector<ProviderTarget>& targets, std::string_view changed, std::string_view archiveName,
                     const MutationHook& hook, StagedFiles* written) {
  ArchiveReader reader;
  if (auto st = reader.open(path, format); !st) return fail(st.error());
  // Wrapped in a lambda so that every way out, errors included, still reaches the close below.
  auto extract = [&]() -> Status {
    for (;;) {
      if (auto st = ctx.check(); !st) return st;
      auto next = reader.next();
      if (!next) return fail(next.error());
      if (!*next) return {};
      const ArchiveReader::Entry& e = **next;
      auto cleaned = cleanedEntryPath(e.name);
      // The scan refused such entries, so meeting one now means that the file is no longer the one
      // that was scanned.
      if (!cleaned || e.link) return fail(Error(std::string(changed)));
      if (e.directory) continue;
      const ProviderTarget* target = providerTargetFor(*cleaned, targets);
      // Data left unread is passed over by libarchive when the next header is asked for.
      if (target == nullptr) continue;
      if (e.encrypted) return failf("open {} from {}: the entry is encrypted", *cleaned, archiveName);
      // Reads from whichever entry `reader` stands on, so it is valid only until the next call of
      // next().
      ProviderEntryReader data = [&reader](char* buf, size_t size) { return reader.read(buf, size); };
      if (auto st = writeProviderEntry(ctx, data, e.size, stage, *cleaned, *target, hook, written); !st) return st;
    }
  };
  auto result = extract();
  return withClose(result, reader.close());
}

}  // namespace

// --- RAR -----------------------------------------------------------------------

struct ProviderRAR::Impl {
  // Two independent views of one archive: `headers` reads through `file`, while `data` opens the
  // path again to decode and stays null for a scan. Impl lives on the heap, so `file` keeps its
  // address when a ProviderRAR is moved.
  platform::File file;
  std::optional<RARHeaderReader> headers;
  archive* data = nullptr;

  ~Impl() {
    if (data != nullptr) archive_read_free(data);
  }
};

ProviderRAR::ProviderRAR(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProviderRAR::ProviderRAR(ProviderRAR&&) noexcept = default;
ProviderRAR& ProviderRAR::operator=(ProviderRAR&&) noexcept = default;
ProviderRAR::~ProviderRAR() {
  // A moved-from object has no impl_ and nothing to close.
  if (impl_) (void)close();
}

Result<ProviderRAR> openProviderRAR(const fs::path& path, bool withData) {
  auto impl = std::make_unique<ProviderRAR::Impl>();
  auto file = platform::File::openRead(path);
  if (!file) return fail(file.error());
  impl->file = std::move(*file);
  auto headers = RARHeaderReader::open(impl->file, kMaxRARDictionaryBytes);
  if (!headers) {
    (void)impl->file.close();
    return fail(headers.error());
  }
  impl->headers.emplace(std::move(*headers));
  // A scan needs headers only. Without `withData` no decoder exists and openData refuses to work.
  if (withData) {
    impl->data = archive_read_new();
    if (impl->data == nullptr) return fail("cannot allocate an archive reader");
    // libarchive treats the older RAR format and RAR 5 as separate formats, so both are enabled.
    archive_read_support_format_rar(impl->data);
    archive_read_support_format_rar5(impl->data);
    if (openArchiveFile(impl->data, path) != ARCHIVE_OK) {
      // The message is copied out first, as Impl's destructor frees the handle that holds it.
      Error e = archiveError(impl->data, "cannot open the RAR archive");
      (void)impl->file.close();
      return fail(e);
    }
  }
  return ProviderRAR(std::move(impl));
}

// Advances the header reader alone. When data is to be read, openData must follow for this header
// before next() is called again.
Result<std::optional<RARHeader>> ProviderRAR::next() {
  std::optional<RARHeaderReader>& headers = impl_->headers;
  if (!headers) return fail("the RAR archive has no header reader");
  return headers->next();
}

// Moves the decoder to its next entry and demands that it is the one `header` describes. It has to
// be called once for each header, folders included; a skipped call would pair later headers with
// the wrong data.
Status ProviderRAR::openData(const RARHeader& header) {
  if (impl_->data == nullptr) return fail("the RAR archive was opened without its data");
  archive_entry* e = nullptr;
  const int rc = archive_read_next_header(impl_->data, &e);
  if (rc == ARCHIVE_EOF) return fail("provider RAR changed after validation");
  if (rc < ARCHIVE_WARN) return fail(archiveError(impl_->data, "cannot read the next RAR entry"));
  const std::string name = archiveEntryName(e);
  // An empty name from the decoder is not accepted as a match, since it could not tell two entries
  // apart.
  const bool sameName = !name.empty() && withSlashes(name) == withSlashes(header.name);
  const bool sameKind = (archive_entry_filetype(e) == AE_IFDIR) == header.directory;
  // A folder's size carries no content, so it is not compared.
  const bool sameSize = header.directory || archive_entry_size(e) == header.size;
  if (!sameName || !sameKind || !sameSize) return fail("provider RAR changed after validation");
  return {};
}

// Reads from the entry that openData last moved to; 0 marks its end.
Result<size_t> ProviderRAR::read(char* buf, size_t size) {
  const la_ssize_t n = archive_read_data(impl_->data, buf, size);
  if (n < 0) return fail(archiveError(impl_->data, "cannot read the RAR entry"));
  return static_cast<size_t>(n);
}

Status ProviderRAR::close() {
  if (impl_->data != nullptr) {
    archive_read_free(impl_->data);
    impl_->data = nullptr;
  }
  return impl_->file.close();
}

// Shared by the scan and the extraction, so both apply the same rules. `budget` is what remains of
// the expanded limit: with 100 bytes left, a file of 101 is refused. Folders do not draw on it.
Result<std::string> validateProviderRARHeader(const RARHeader& h, int64_t budget) {
  static const char* const encrypted = "encrypted provider RAR entries are not supported";
  // Encrypted headers hide the entry's name and everything else.
  if (h.headersEncrypted) return fail(encrypted);
  auto cleaned = cleanedEntryPath(h.name);
  if (!cleaned) return failf("provider RAR contains an unsafe path: {}", h.name);
  if (h.symlink) return failf("provider RAR contains a symbolic link: {}", h.name);
  if (h.dataEncrypted) return fail(encrypted);
  // A size that is not stated could not be held against the budget, nor checked after the
  // extraction.
  if (!h.sizeKnown || h.size < 0) return fail("provider RAR contains an entry with unknown expanded size");
  if (!h.directory && h.size > budget) return fail("provider archive exceeds the expanded local safety limit");
  return std::move(*cleaned);
}

Result<ProviderScan> scanProviderRAR(const Context& ctx, const fs::path& path) {
  // Used for failures of the reader only, so a cancellation or a broken limit is not reported as
  // an unreadable file.
  const auto notReadable = [](const Error& e) {
    return Error::withCause(fmt::format("provider file is not a readable RAR archive: {}", e.message()), e);
  };
  auto rar = openProviderRAR(path);
  if (!rar) return fail(notReadable(rar.error()));
  auto scan = [&]() -> Result<ProviderScan> {
    // `blocked` stays empty for RAR: an encrypted entry fails the whole scan in
    // validateProviderRARHeader, even when it lies outside the mod roots.
    ProviderScan out;
    int64_t count = 0;
    for (;;) {
      if (auto st = ctx.check(); !st) return fail(st.error());
      auto next = rar->next();
      if (!next) return fail(notReadable(next.error()));
      if (!*next) return out;
      const RARHeader& h = **next;
      // Stops at the first entry too many, so the message says "more than" where the ZIP and 7z
      // scan gives the count.
      if (++count > kMaxProviderEntries) {
        return failf("provider archive contains more than {} entries", kMaxProviderEntries);
      }
      auto cleaned = validateProviderRARHeader(h, kMaxProviderExpandedBytes - out.expandedSize);
      if (!cleaned) return fail(cleaned.error());
      if (h.directory) continue;
      // The decoder of RAR 5 data refuses dictionaries above 64 MiB: such an
      // archive is refused here, before anything is written.
      if (h.version == 5 && h.dictionary > kDecodableRAR5DictionaryBytes) {
        // A shift by 20 turns bytes into MiB: 134,217,728 >> 20 is 128.
        return failf("provider RAR entry {} needs a {} MiB decoding dictionary; at most {} MiB can be decoded", h.name,
                     h.dictionary >> 20, kDecodableRAR5DictionaryBytes >> 20);
      }
      out.expandedSize += h.size;
      if (isModInfo(*cleaned)) out.inventory.insert(toLowerASCII(*cleaned));
    }
  };
  auto result = scan();
  // Closed explicitly, so that a closing error is not lost in the destructor and can be joined to
  // the scan's own.
  auto closed = rar->close();
  if (!closed) {
    if (!result) return fail(Error::join({result.error(), closed.error()}));
    return fail(closed.error());
  }
  return result;
}

namespace {

Status extractRAR(const Context& ctx, const fs::path& path, const fs::path& stage,
                  const std::vector<ProviderTarget>& targets, const MutationHook& hook, StagedFiles* written) {
  auto rar = openProviderRAR(path, true);
  if (!rar) return fail(rar.error());
  auto extract = [&]() -> Status {
    // The entry and size limits are counted afresh, as the file is read again after the scan.
    int64_t count = 0;
    int64_t expanded = 0;
    for (;;) {
      if (auto st = ctx.check(); !st) return st;
      auto next = rar->next();
      if (!next) return fail(next.error());
      if (!*next) return {};
      const RARHeader& h = **next;
      if (++count > kMaxProviderEntries) return fail("provider RAR changed after validation");
      auto cleaned = validateProviderRARHeader(h, kMaxProviderExpandedBytes - expanded);
      if (!cleaned) return fail(cleaned.error());
      // Must come before the folder skip and the target test: the decoder has to step over those
      // entries as well to stay level with the headers.
      if (auto st = rar->openData(h); !st) return st;
      if (h.directory) continue;
      // Counts entries without a target too, so the budget runs down just as it did in the scan.
      expanded += h.size;
      const ProviderTarget* target = providerTargetFor(*cleaned, targets);
      if (target == nullptr) continue;  // the decoder passes over its data
      ProviderEntryReader data = [&rar](char* buf, size_t size) { return rar->read(buf, size); };
      if (auto st = writeProviderEntry(ctx, data, h.size, stage, *cleaned, *target, hook, written); !st) return st;
    }
  };
  auto result = extract();
  return withClose(result, rar->close());
}

}  // namespace

// --- ZIP and 7z ----------------------------------------------------------------

Result<ProviderScan> scanProviderZIP(const Context& ctx, const fs::path& path) {
  return scanListed(ctx, path, ArchiveReader::Format::zip, "provider file is not a readable ZIP");
}

Result<ProviderScan> scanProviderSevenZip(const Context& ctx, const fs::path& path) {
  return scanListed(ctx, path, ArchiveReader::Format::sevenZip, "provider file is not a readable 7z archive");
}

Result<ProviderScan> scanProviderArchive(const Context& ctx, const fs::path& path, const ClientArtifact& artifact) {
  const std::string format = providerArchiveFormat(artifact.archiveFormat);
  if (format == "zip") return scanProviderZIP(ctx, path);
  if (format == "7z") return scanProviderSevenZip(ctx, path);
  if (format == "rar") return scanProviderRAR(ctx, path);
  return fail("unsupported provider archive format");
}

// On failure, folders and files already made stay in the stage; the caller discards the stage it
// was building.
Status extractProviderArchiveWithPlan(const Context& ctx, const fs::path& path, const fs::path& stage,
                                      const std::vector<ProviderTarget>& targets, const ClientArtifact& artifact,
                                      const MutationHook& hook, StagedFiles* written) {
  const std::string format = providerArchiveFormat(artifact.archiveFormat);
  // Checked before any folder is made. It also ensures that the last branch below can only mean
  // RAR.
  if (format != "zip" && format != "7z" && format != "rar") return fail("unsupported provider archive format");
  if (auto st = ctx.check(); !st) return st;
  const fs::path mods = stage / "Mods";
  for (const auto& t : targets) {
    const fs::path folder = mods / pathFromText(t.folder);
    const auto type = platform::entryType(folder);
    if (!type) return fail(type.error().wrap("examine " + pathText(folder)));
    // A folder that already exists belongs to something else in the stage, and merging two mods
    // into it would mix their files.
    if (*type != fs::file_type::not_found) {
      return failf("approved provider artifacts conflict at Mods/{}", t.folder);
    }
    // Exclusive creation also fails if the folder appeared after the test above.
    if (auto st = platform::makeDirExclusive(folder, 0755); !st) return st;
  }
  // The name used in error messages; the file's own name stands in when the artifact has none.
  const std::string shownName = artifact.fileName.empty() ? pathText(path.filename()) : artifact.fileName;
  Status extracted;
  if (format == "zip") {
    extracted = extractListed(ctx, path, ArchiveReader::Format::zip, stage, targets,
                              "provider ZIP changed after validation", shownName, hook, written);
  } else if (format == "7z") {
    extracted = extractListed(ctx, path, ArchiveReader::Format::sevenZip, stage, targets,
                              "provider 7z changed after validation", shownName, hook, written);
  } else {
    extracted = extractRAR(ctx, path, stage, targets, hook, written);
  }
  if (!extracted) return extracted;
  // Every file written above, flushed to stable storage at once (where the
  // platform cannot, each file was flushed as it was written).
  if (hook) {
    // The hook can refuse the flush, which fails the extraction although all files are written.
    if (auto st = hook("flush", stage); !st) return st;
  }
  if (auto st = platform::syncFileSystem(stage); !st) return st;
  // The exact spelling can be tested even if the archive wrote "modinfo.xml", because
  // writeProviderEntry gives a root manifest this name. A root whose manifest was not extracted
  // fails here.
  for (const auto& t : targets) {
    const auto type = platform::entryType(mods / pathFromText(t.folder) / "ModInfo.xml");
    if (!type || *type != fs::file_type::regular) {
      return failf("provider archive is missing root ModInfo.xml for {}", t.folder);
    }
  }
  return {};
}

// --- Plan ----------------------------------------------------------------------

std::vector<SourceManifest> topLevelSourceManifests(const std::vector<SourceManifest>& manifests) {
  // Keeps the outermost manifests only: of "A/ModInfo.xml" and "A/Sub/ModInfo.xml" the first
  // stays, and Sub is extracted as part of A. The lower-cased copies serve the comparison; the
  // result carries the manifests as given.
  struct Keyed {
    SourceManifest manifest;
    std::string cleaned;  // lower-cased
    std::string folder;   // lower-cased
    size_t depth = 0;
  };
  std::vector<Keyed> keyed;
  for (const auto& m : manifests) {
    auto cleaned = safeProviderArchivePath(m.path);
    if (!cleaned) continue;  // the evidence check refuses such manifests
    Keyed k{m, toLowerASCII(*cleaned), toLowerASCII(folderPart(*cleaned)), 0};
    // Counts the slashes in the folder: "a/b" has depth 1, while both "a" and the archive root
    // have depth 0.
    k.depth = static_cast<size_t>(std::count(k.folder.begin(), k.folder.end(), '/'));
    keyed.push_back(std::move(k));
  }
  // Parents must come before what they contain, since the loop below compares a folder only with
  // roots already accepted. The length test puts the empty root ahead of "a", which has the same
  // depth.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.folder.size() != b.folder.size()) return a.folder.size() < b.folder.size();
    return a.cleaned < b.cleaned;
  });
  std::vector<std::string> roots;
  std::vector<SourceManifest> out;
  for (const auto& k : keyed) {
    bool nested = false;
    for (const auto& root : roots) {
      // An empty root contains everything. The added slash keeps "ab" from counting as nested in
      // "a", and equality drops a second manifest of the same folder.
      if (root.empty() || k.folder == root || k.folder.starts_with(root + "/")) {
        nested = true;
        break;
      }
    }
    if (nested) continue;
    roots.push_back(k.folder);
    out.push_back(k.manifest);
  }
  return out;
}

// Keeps ASCII letters, digits, '-', '.' and '_' and replaces each other character by a hyphen: "My
// Mod: Über" becomes "My-Mod---ber".
std::string safeProviderFolder(std::string_view text) {
  std::string_view s = trimSpace(text);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One hyphen per character: a valid multi-byte sequence counts once, an
    // invalid byte on its own.
    size_t len = 1;
    // The lead byte gives the expected length. Bytes that cannot start a sequence, such as 0xc0 or
    // a lone continuation byte, keep length 1.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
    }
    // The length is tested before the following bytes are read, so a sequence cut off at the end
    // of the text is not read past.
    bool valid = len > 1 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (valid && len == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // Refuses overlong three-byte forms (0xe0 with a second byte below 0xa0) and UTF-16
      // surrogates (0xed with 0xa0 or above).
      valid = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    } else if (valid && len == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // Refuses overlong four-byte forms and values above U+10FFFF, the end of Unicode.
      valid = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    out += '-';
    // The bytes c3 a9 ("é") give one hyphen and move on by two; a stray c3 gives one hyphen and
    // moves on by one.
    i += valid ? len : 1;
  }
  // A run of periods becomes one: a folder name with ".." in it would not
  // pass the stage's folder check and the mod would silently stay inactive.
  out.erase(std::unique(out.begin(), out.end(), [](char a, char b) { return a == '.' && b == '.'; }), out.end());
  const auto edge = [](char c) { return c == '-' || c == '.' || c == ' '; };
  size_t b = 0, e = out.size();
  while (b < e && edge(out[b])) ++b;
  while (e > b && edge(out[e - 1])) --e;
  out = out.substr(b, e - b);
  if (out.empty()) return "mod";
  // `out` is pure ASCII by now, so the cut cannot split a character.
  if (out.size() > kMaxProviderFolderBase) out.resize(kMaxProviderFolderBase);
  return out;
}

std::string uniqueProviderFolder(std::string_view name, std::set<std::string>& used) {
  // Names are compared in lower case, because on a case-insensitive file system "Foo" and "foo"
  // are the same folder. After "Foo", a "foo" becomes "foo-2" and a further "Foo" becomes "Foo-3".
  if (used.insert(toLowerASCII(name)).second) return std::string(name);
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = fmt::format("{}-{}", name, n);
    if (used.insert(toLowerASCII(candidate)).second) return candidate;
  }
  return std::string(name) + "-duplicate";
}

// Nothing is written here. The archive must contain exactly the approved ModInfo.xml paths, letter
// case aside, before any target is made.
Result<ProviderPlan> buildProviderPlanAfterIdentity(const Context& ctx, const fs::path& archive,
                                                    const ClientArtifact& artifact) {
  auto scan = scanProviderArchive(ctx, archive, artifact);
  if (!scan) return fail(scan.error());
  std::set<std::string> approved;
  for (const auto& m : artifact.sourceManifests) {
    auto cleaned = safeProviderArchivePath(m.path);
    if (!cleaned) return fail(cleaned.error());
    approved.insert(toLowerASCII(*cleaned));
  }
  // Equal sizes together with the containment test below prove the two sets equal, so an
  // additional manifest in the archive is refused as surely as a missing one.
  if (approved.size() != scan->inventory.size()) {
    return fail("provider archive ModInfo.xml inventory differs from Monitor's approved evidence");
  }
  for (const auto& p : approved) {
    if (!scan->inventory.contains(p)) return fail("provider archive is missing an approved ModInfo.xml path");
  }
  ProviderPlan plan;
  plan.expandedSize = scan->expandedSize;
  std::set<std::string> used;
  for (const auto& m : topLevelSourceManifests(artifact.sourceManifests)) {
    ProviderTarget t;
    t.manifest = m;
    // The dereference cannot fail: the first loop has already returned for any manifest path that
    // does not clean. The root keeps its letter case, and providerTargetFor lowers it for the
    // comparison.
    t.root = std::string(folderPart(*safeProviderArchivePath(m.path)));
    std::string base = "mod";
    // Takes the first name that is not blank. With the name "  " and the display name "Better
    // Bows", the folder becomes "Better-Bows".
    for (std::string_view candidate :
         {std::string_view(m.name), std::string_view(m.displayName), std::string_view(artifact.displayName)}) {
      if (!trimSpace(candidate).empty()) {
        base = std::string(candidate);
        break;
      }
    }
    t.folder = uniqueProviderFolder(safeProviderFolder(base), used);
    plan.targets.push_back(std::move(t));
  }
  // Reached when neither the artifact nor the archive has a manifest, as two empty sets pass the
  // comparison above.
  if (plan.targets.empty()) return fail("provider archive has no approved top-level mod roots");
  // A file that would be extracted but cannot be decoded refuses the whole
  // archive now, before anything is written, naming what the player saw.
  for (const auto& b : scan->blocked) {
    // An entry outside every root is not extracted, so it may be encrypted or undecodable without
    // harm.
    if (providerTargetFor(b.path, plan.targets) == nullptr) continue;
    if (b.encrypted) {
      return failf(
          "{} cannot be installed: its file {} is password-protected, which Cindervale Player does not support; ask "
          "the server owner to choose a file without a password",
          artifact.fileName, b.path);
    }
    return failf(
        "{} cannot be installed: its file {} is packed with the {} method, which Cindervale Player cannot unpack; "
        "ask the server owner to choose a file packed with standard ZIP (Deflate) or 7z compression",
        artifact.fileName, b.path, b.method);
  }
  return plan;
}

// --- Writing -------------------------------------------------------------------

const ProviderTarget* providerTargetFor(std::string_view cleanedPath, const std::vector<ProviderTarget>& targets) {
  // Letter case is ignored, as in the inventory. The first match is enough: roots from
  // topLevelSourceManifests do not contain one another, and an empty root is the only one and
  // takes every entry.
  const std::string lower = toLowerASCII(cleanedPath);
  for (const auto& t : targets) {
    if (t.root.empty() || lower.starts_with(toLowerASCII(t.root) + "/")) return &t;
  }
  return nullptr;
}

// Creates one file of a target and succeeds only if exactly `size` bytes arrived and reached the
// file. After an error the partial file stays for the caller to remove with the stage.
Status writeProviderEntry(const Context& ctx, const ProviderEntryReader& reader, int64_t size, const fs::path& stage,
                          std::string_view cleanedPath, const ProviderTarget& target, const MutationHook& hook,
                          StagedFiles* written) {
  std::string_view rel = cleanedPath;
  if (!target.root.empty()) {
    // Guards the substr below. With the root "A/Foo", "A/Foo/Config/x.xml" leaves "Config/x.xml":
    // five bytes of root and one slash are cut off.
    if (cleanedPath.size() <= target.root.size())
      return fail("provider entry did not remain under its approved mod root");
    rel = cleanedPath.substr(target.root.size() + 1);
  }
  auto relClean = safeProviderArchivePath(rel);
  if (!relClean) return fail(relClean.error());
  // The root's manifest takes the name the game looks for: an author's
  // modinfo.xml works on Windows but not on a case-sensitive file system.
  if (isModInfo(*relClean) && relClean->find('/') == std::string::npos) *relClean = "ModInfo.xml";
  auto dest = safeDestination(stage / "Mods" / pathFromText(target.folder), *relClean);
  if (!dest) return fail(dest.error());
  if (auto st = platform::makeDirs(dest->parent_path(), 0755); !st) return st;
  // Exclusive, so a second entry that leads to the same file fails instead of overwriting the
  // first.
  auto file = platform::File::createExclusive(*dest, 0644);
  if (!file) return fail(file.error());

  // Only as much buffer as the entry can fill, left uninitialised: most mod
  // files are small.
  const size_t bufSize = static_cast<size_t>(std::min<int64_t>(kCopyBuffer, std::max<int64_t>(size, 0) + 1));
  std::unique_ptr<char[]> buf(new char[bufSize]);
  int64_t copied = 0;
  std::optional<Error> copyError;
  std::optional<Sha256> hash;
  // Hashing is done only when the caller wants a record of the files.
  if (written != nullptr) hash.emplace();
  CopyCheckpoint checkpoint(ctx);
  // One byte more than declared may arrive, so that a longer entry shows.
  while (copied <= size) {
    if (auto ce = checkpoint.at(copied)) {
      // The caller removes the stage it was building; the cancellation is
      // returned as it is, not as an entry that changed.
      (void)file->close();
      return fail(*ce);
    }
    // Never asks for more than one byte past the declared size. With a size of 10 and 10 copied,
    // one byte is requested; if it arrives, `copied` is 11 and the entry is refused below.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bufSize), size + 1 - copied));
    auto n = reader(buf.get(), want);
    if (!n) {
      copyError = n.error();
      break;
    }
    // An entry that ends early leaves `copied` below `size` and is refused after the loop.
    if (*n == 0) break;
    if (auto st = file->writeAll(std::string_view(buf.get(), *n)); !st) {
      copyError = st.error();
      break;
    }
    if (hash) hash->update(buf.get(), *n);
    copied += static_cast<int64_t>(*n);
  }
  // The data reaches stable storage with the one flush of the file system
  // at the end of the extraction (a flush per file costs more than the whole
  // extraction). Where that flush cannot reach files already closed
  // (Windows), each file is flushed before it is closed.
  std::optional<Error> flushError;
  if constexpr (!platform::kFlushesWholeFileSystem) {
    if (!copyError) {
      // A refusal by the hook is treated like a failed flush, and the file is then not synced.
      Status flushed = hook ? hook("flush", *dest) : Status{};
      if (flushed) flushed = file->syncData();
      if (!flushed) flushError = flushed.error();
    }
  }
  // Closed before any error is returned. A failed close counts too, since it can be the first sign
  // of a failed write.
  Status closed = file->close();
  if (copyError || flushError || !closed || copied != size) {
    const std::string text = fmt::format("provider entry {} changed size while it was extracted", cleanedPath);
    // The earliest failure is given as the cause. Without one, the size alone was wrong and the
    // text stands by itself.
    if (copyError) return fail(Error::withCause(text, *copyError));
    if (flushError) return fail(Error::withCause(text, *flushError));
    if (!closed) return fail(Error::withCause(text, closed.error()));
    return fail(Error(text));
  }
  // Recorded only after everything succeeded, with the path relative to the stage, such as
  // "Mods/Foo/Config/x.xml". This is the form that copyRecordedArtifact accepts when a later stage
  // reuses the file.
  if (written != nullptr) written->push_back({"Mods/" + target.folder + "/" + *relClean, copied, hash->finishHex()});
  return {};
}

}  // namespace cv
