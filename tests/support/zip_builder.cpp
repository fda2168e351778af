/*
 * Encodes ZIP archives record by record and derives the package artifacts that pin them. Both
 * front ends feed one encoder, which writes each local header and its data to a sink and remembers
 * the entry; finishing turns those remembered entries into the central directory, so it must come
 * last. The in-memory builder only queues items and encodes them when built, while the file writer
 * encodes at once. The artifact functions then hash finished package bytes, whole and in chunks,
 * from memory or from disk.
 */
#include "support/zip_builder.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "core/sha256.h"
#include "service/package_extract.h"

namespace cv::test {

// Lives outside the unnamed namespace because the header forward-declares this very type. Offsets
// recorded in the directory come from offset(), so it must equal the number of bytes written so
// far, and patch() must leave the end of the output where it was.
class ZipSink {
 public:
  virtual ~ZipSink() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void patch(uint64_t offset, std::string_view bytes) = 0;
  virtual uint64_t offset() const = 0;
};

namespace {

constexpr uint32_t kMax32 = 0xffffffffu;

// ZIP fields are little-endian whatever the host is, hence the shifts instead of a memory copy.
// For example, put32 of 0x04034b50 appends 50 4b 03 04, which starts with the letters PK.
void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Decides general purpose flag 0x0800, which marks a name as UTF-8. The loop variable is unsigned
// because a signed char would be negative for such bytes and never reach 0x80.
bool needsUTF8Flag(const std::string& name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return true;
  }
  return false;
}

std::string deflateRaw(std::string_view data) {
  z_stream z{};
  // Negative window bits select raw Deflate without the zlib header and trailer, which is the form
  // a ZIP entry holds.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflateBound gives the worst case, so the single Z_FINISH call below has room to finish;
  // anything but Z_STREAM_END is an error.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Runs before the result is checked so that the stream's memory is released on the throwing path
  // too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

// Appends to a string owned by the caller, which must outlive the sink. A patch replaces as many
// bytes as it brings, so later offsets stay valid.
class StringSink : public ZipSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(std::string_view b) override { out_.append(b); }
  void patch(uint64_t off, std::string_view b) override { out_.replace(off, b.size(), b); }
  uint64_t offset() const override { return out_.size(); }

 private:
  std::string& out_;
};

// fopen by the path's own name (UTF-16 on Windows).
FILE* openStdio(const std::filesystem::path& p, const char* mode) {
#ifdef _WIN32
  return _wfopen(p.c_str(), std::wstring(mode, mode + std::strlen(mode)).c_str());
#else
  return std::fopen(p.c_str(), mode);
#endif
}

// Counts its own offset instead of asking the stream, so the seeks made by patch() do not disturb
// it.
class FileSink : public ZipSink {
 public:
  explicit FileSink(const std::filesystem::path& p) : f_(openStdio(p, "wb")) {
    if (!f_) throw std::runtime_error("cannot create " + p.string());
  }
  ~FileSink() override { close(); }
  void write(std::string_view b) override {
    if (std::fwrite(b.data(), 1, b.size(), f_) != b.size()) throw std::runtime_error("zip write failed");
    off_ += b.size();
  }
  void patch(uint64_t off, std::string_view b) override {
    std::fflush(f_);
    if (fseeko(f_, static_cast<off_t>(off), SEEK_SET) != 0) throw std::runtime_error("zip seek failed");
    std::fwrite(b.data(), 1, b.size(), f_);
    // Back to the end, or the next write would overwrite the entry that follows the patched field.
    if (fseeko(f_, 0, SEEK_END) != 0) throw std::runtime_error("zip seek failed");
  }
  uint64_t offset() const override { return off_; }
  void close() {
    if (f_) {
      // fclose flushes what is still buffered, so a failed write may show up only here.
      if (std::fclose(f_) != 0) throw std::runtime_error("zip close failed");
      // Makes the destructor's later call do nothing after an explicit close.
      f_ = nullptr;
    }
  }

 private:
  FILE* f_;
  uint64_t off_ = 0;
};

}  // namespace

void ZipEncoder::writeLocal(const Central& c) {
  // The value 0xffffffff itself means "see the ZIP64 field", so a size equal to it already needs
  // that field. If either size does, both 32-bit fields carry the marker.
  const bool z64 = c.compressed >= kMax32 || c.uncompressed >= kMax32;
  std::string h;
  put32(h, 0x04034b50);
  put16(h, z64 ? 45 : 20);
  put16(h, needsUTF8Flag(c.name) ? 0x0800 : 0);
  put16(h, c.method);
  // DOS time keeps the hour in the top five bits: 0x6000 >> 11 is 12.
  put16(h, 0x6000);  // 12:00:00
  // DOS dates count years from 1980 in the top seven bits: 0x5821 >> 9 is 44, so 2024; the low
  // bits give month 1 and day 1.
  put16(h, 0x5821);  // 2024-01-01
  put32(h, c.crc);
  put32(h, z64 ? kMax32 : static_cast<uint32_t>(c.compressed));
  put32(h, z64 ? kMax32 : static_cast<uint32_t>(c.uncompressed));
  put16(h, static_cast<uint16_t>(c.name.size()));
  // Length of the extra field below: a 2-byte tag, a 2-byte length and two 8-byte sizes.
  put16(h, z64 ? 20 : 0);
  h += c.name;
  if (z64) {
    put16(h, 0x0001);
    put16(h, 16);
    // The ZIP64 field puts the uncompressed size first, the reverse of the 32-bit fields above.
    put64(h, c.uncompressed);
    put64(h, c.compressed);
  }
  sink_.write(h);
}

void ZipEncoder::add(const std::string& name, std::string_view data, const ZipEntryOptions& o) {
  Central c;
  c.name = name;
  // A stored entry cannot declare another size than it holds.
  const bool deflate = o.deflate || o.declaredSize.has_value();
  // An explicit method changes only the number in the headers; the data is still stored or
  // deflated as decided above.
  c.method = o.method.value_or(deflate ? 8 : 0);
  // Taken over the data before compression, and over the real data even when another size is
  // declared.
  c.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  std::string stored = deflate ? deflateRaw(data) : std::string(data);
  c.compressed = stored.size();
  // A declared size also drives the ZIP64 choice, so a tiny entry that declares 5 GiB gets the
  // ZIP64 field.
  c.uncompressed = o.declaredSize.value_or(data.size());
  // Must be read before the local header is written, since the directory points at that header.
  c.offset = sink_.offset();
  c.mode = o.unixMode.value_or(name.ends_with('/') ? 040755 : 0100644);
  writeLocal(c);
  sink_.write(stored);
  central_.push_back(std::move(c));
}

// The checksum is known only after the last piece, so the header goes out with zero and is patched
// afterwards. This keeps memory at one 1 MiB buffer: an entry of 2.5 MiB calls fill with offsets
// 0, 1 MiB and 2 MiB, the last time for half a buffer.
void ZipEncoder::addGenerated(const std::string& name, uint64_t size,
                              const std::function<void(char*, size_t, uint64_t)>& fill) {
  Central c;
  c.name = name;
  c.method = 0;
  c.crc = 0;
  c.compressed = c.uncompressed = size;
  c.offset = sink_.offset();
  c.mode = 0100644;
  writeLocal(c);
  std::string buf(1 << 20, '\0');
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    fill(buf.data(), n, done);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    sink_.write(std::string_view(buf.data(), n));
    done += n;
  }
  c.crc = static_cast<uint32_t>(crc);
  std::string crcBytes;
  put32(crcBytes, c.crc);
  // The checksum follows 14 bytes of header: the signature (4) and five 2-byte fields for version,
  // flags, method, time and date.
  sink_.patch(c.offset + 14, crcBytes);
  central_.push_back(std::move(c));
}

void ZipEncoder::finish() {
  const uint64_t cdStart = sink_.offset();
  std::string cd;
  for (const auto& c : central_) {
    // Unlike the local header, the directory also holds the offset, so a small entry that starts
    // beyond 4 GiB needs ZIP64 here only.
    const bool z64 = c.compressed >= kMax32 || c.uncompressed >= kMax32 || c.offset >= kMax32;
    put32(cd, 0x02014b50);
    // The high byte 3 tells readers that the external attributes below carry a Unix mode.
    put16(cd, (3 << 8) | 45);  // made by Unix
    put16(cd, z64 ? 45 : 20);
    put16(cd, needsUTF8Flag(c.name) ? 0x0800 : 0);
    put16(cd, c.method);
    put16(cd, 0x6000);
    put16(cd, 0x5821);
    put32(cd, c.crc);
    put32(cd, z64 ? kMax32 : static_cast<uint32_t>(c.compressed));
    put32(cd, z64 ? kMax32 : static_cast<uint32_t>(c.uncompressed));
    put16(cd, static_cast<uint16_t>(c.name.size()));
    // Four bytes of tag and length plus three 8-byte values, the third being the offset.
    put16(cd, z64 ? 28 : 0);
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    // The Unix mode sits in the upper half: 0100644 is 0x81a4 and becomes 0x81a40000.
    put32(cd, c.mode << 16);
    put32(cd, z64 ? kMax32 : static_cast<uint32_t>(c.offset));
    cd += c.name;
    if (z64) {
      put16(cd, 0x0001);
      put16(cd, 24);
      put64(cd, c.uncompressed);
      put64(cd, c.compressed);
      put64(cd, c.offset);
    }
  }
  sink_.write(cd);
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // Written twice, as the count on this disk and in the whole archive; with a single disk they are
  // equal.
  put16(end, static_cast<uint16_t>(central_.size()));
  put16(end, static_cast<uint16_t>(central_.size()));
  put32(end, static_cast<uint32_t>(cd.size()));
  put32(end, static_cast<uint32_t>(cdStart));
  put16(end, 0);
  sink_.write(end);
}

// Only queues the entry. Names are not checked or merged, so duplicates reach the archive in the
// order they were added.
ZipBuilder& ZipBuilder::file(std::string name, std::string data, ZipEntryOptions o) {
  items_.push_back({std::move(name), std::move(data), o});
  return *this;
}

ZipBuilder& ZipBuilder::dir(std::string name) {
  items_.push_back({std::move(name), "", ZipEntryOptions{.unixMode = 040755}});
  return *this;
}

// A link is an entry whose data is the target path; only the type bits in the mode 0120777 make it
// a link.
ZipBuilder& ZipBuilder::symlink(std::string name, std::string target) {
  items_.push_back({std::move(name), std::move(target), ZipEntryOptions{.unixMode = 0120777}});
  return *this;
}

std::string ZipBuilder::build() const {
  std::string out;
  StringSink sink(out);
  ZipEncoder enc(sink);
  for (const auto& it : items_) enc.add(it.name, it.data, it.o);
  enc.finish();
  return out;
}

// The encoder keeps a reference to the sink, so sink_ must be declared before enc_ in the class:
// it is then built first and destroyed last.
ZipFileWriter::ZipFileWriter(const std::filesystem::path& path)
    : sink_(std::make_unique<FileSink>(path)), enc_(std::make_unique<ZipEncoder>(*sink_)) {}

// Defined here because destroying the unique_ptr needs the complete ZipSink, which the header only
// declares.
ZipFileWriter::~ZipFileWriter() = default;

void ZipFileWriter::add(const std::string& name, std::string_view data, ZipEntryOptions o) { enc_->add(name, data, o); }

void ZipFileWriter::addGenerated(const std::string& name, uint64_t size,
                                 const std::function<void(char*, size_t, uint64_t)>& fill) {
  enc_->addGenerated(name, size, fill);
}

void ZipFileWriter::finish() {
  if (finished_) return;
  // Set before the work, so a repeated call never writes a second directory, even if the first one
  // threw.
  finished_ = true;
  enc_->finish();
  // close() is not part of ZipSink; the cast holds because the constructor always creates a
  // FileSink.
  static_cast<FileSink&>(*sink_).close();
}

// --- Service packages --------------------------------------------------------

std::string packageLockJSON(const std::string& canonicalID, const std::string& sha256,
                            const std::vector<std::string>& folders) {
  std::string mods;
  for (const auto& f : folders) {
    if (!mods.empty()) mods += ",";
    // Doubled braces are literal ones for fmt, so the folder TestMod gives {"folder":"TestMod"}.
    mods += fmt::format(R"({{"folder":"{}"}})", f);
  }
  return fmt::format(R"({{"schemaVersion":1,"canonicalId":"{}","archiveSha256":"{}","mods":[{}]}})", canonicalID,
                     sha256, mods);
}

std::string modInfoXML(const std::string& name) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xml>\n  <Name value=\"{0}\" />\n"
      "  <DisplayName value=\"{0}\" />\n  <Version value=\"1.0.0\" />\n</xml>\n",
      name);
}

ZipBuilder packageZip(const PackageSpec& recipe) {
  ZipBuilder z;
  z.file(std::string(kPackageLockName), packageLockJSON(recipe.canonicalID, recipe.sha256, recipe.folders));
  for (const auto& f : recipe.folders) {
    z.file("Mods/" + f + "/ModInfo.xml", modInfoXML(f), {.deflate = true});
    z.file("Mods/" + f + "/Config/blocks.xml",
           fmt::format("<configs>\n  <!-- {} -->\n  <append xpath=\"/blocks\" />\n</configs>\n", f), {.deflate = true});
  }
  return z;
}

// The last piece may be shorter, and empty input gives no digests: 3572 bytes in chunks of 1024
// give four, the last over 500 bytes. chunkSize must be positive, or the loop would not advance.
std::vector<std::string> chunkDigests(std::string_view bytes, int64_t chunkSize) {
  std::vector<std::string> out;
  for (size_t off = 0; off < bytes.size(); off += static_cast<size_t>(chunkSize)) {
    out.push_back(sha256Hex(bytes.substr(off, static_cast<size_t>(chunkSize))));
  }
  return out;
}

namespace {

// Fills what does not depend on the package bytes; both callers add the package digest, the chunk
// digests and the size.
ClientArtifact artifactShell(const PackageSpec& recipe, int64_t chunkSize, std::string packageURL) {
  ClientArtifact a;
  a.canonicalID = recipe.canonicalID;
  a.displayName = recipe.displayName;
  a.version = "1.0.0";
  a.fileName = recipe.displayName + ".zip";
  a.sha256 = recipe.sha256;
  a.packageChunkSize = chunkSize;
  a.side = "client";
  a.packageURL = std::move(packageURL);
  a.deliveryMode = "package";
  return a;
}

}  // namespace

ClientArtifact packageArtifact(std::string_view packageBytes, const PackageSpec& recipe, int64_t chunkSize,
                               std::string packageURL) {
  ClientArtifact a = artifactShell(recipe, chunkSize, std::move(packageURL));
  a.packageSHA = sha256Hex(packageBytes);
  auto chunks = chunkDigests(packageBytes, chunkSize);
  a.packageChunks.assign(chunks.begin(), chunks.end());
  a.sizeBytes = static_cast<int64_t>(packageBytes.size());
  return a;
}

ClientArtifact packageArtifactForFile(const std::filesystem::path& file, const PackageSpec& recipe, int64_t chunkSize,
                                      std::string packageURL) {
  ClientArtifact a = artifactShell(recipe, chunkSize, std::move(packageURL));
  FILE* f = openStdio(file, "rb");
  if (!f) throw std::runtime_error("cannot open " + file.string());
  Sha256 whole, chunk;
  std::string buf(1 << 20, '\0');
  int64_t inChunk = 0, total = 0;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    std::string_view piece(buf.data(), n);
    whole.update(piece);
    while (!piece.empty()) {
      // Reads and chunks need not line up. With chunks of 1.5 MiB, the first full 1 MiB read goes
      // wholly into chunk 0, and the second is split, half to complete it and half to begin chunk
      // 1.
      size_t take = static_cast<size_t>(std::min<int64_t>(chunkSize - inChunk, static_cast<int64_t>(piece.size())));
      chunk.update(piece.substr(0, take));
      inChunk += static_cast<int64_t>(take);
      piece.remove_prefix(take);
      if (inChunk == chunkSize) {
        // The same object goes on to hash the next chunk, so this relies on finishHex leaving it
        // ready for new input.
        a.packageChunks.push_back(chunk.finishHex());
        inChunk = 0;
      }
    }
    total += static_cast<int64_t>(n);
  }
  std::fclose(f);
  // Only a shorter last chunk is left over here; a file that is an exact multiple of chunkSize
  // gets no extra digest, as in chunkDigests.
  if (inChunk > 0) a.packageChunks.push_back(chunk.finishHex());
  a.packageSHA = whole.finishHex();
  a.sizeBytes = total;
  return a;
}

}  // namespace cv::test
