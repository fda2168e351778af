/*
 * Makes RAR 4, RAR 5 and 7z archives for tests, and a ClientArtifact that describes a given
 * archive. The RAR formats are assembled byte by byte: small writers append numbers, block4() and
 * block5() add size and checksum, and the entry data follows uncompressed. Entry fields can make a
 * header claim something its data does not bear out, such as another size. 7z archives are written
 * to a file through libarchive instead.
 */
#include "support/provider_archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/sha256.h"
#include "support/zip_builder.h"

namespace cv::test {

namespace {

void put16(std::string& s, uint32_t v) {
  // The low byte goes first: 0x1234 is written as 34 12.
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8 & 0xff);
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i) & 0xff);
}
void putVint(std::string& s, uint64_t v) {
  do {
    // Seven bits go into each byte, lowest first, and the top bit says that more follow: 300
    // becomes AC 02. The loop runs at least once, so 0 still takes one byte.
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    s += static_cast<char>(b);
  } while (v != 0);
}
uint32_t crc(std::string_view d) {
  return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
}

// RAR 4 block: the 16-bit checksum covers everything after it.
std::string block4(uint8_t type, uint32_t flags, const std::string& rest) {
  std::string h;
  h += static_cast<char>(type);
  put16(h, flags);
  // The 7 counts the fixed fields: two bytes of checksum, one of type, two of flags and two for
  // this size. Data placed after the block is not counted.
  put16(h, static_cast<uint32_t>(7 + rest.size()));
  h += rest;
  std::string out;
  put16(out, crc(h) & 0xffff);
  return out + h;
}

// RAR 5 header: checksum, size, then the header data.
std::string block5(const std::string& data) {
  std::string sized;
  // The size counts only data, without itself or the checksum, while the checksum covers the size
  // field as well.
  putVint(sized, data.size());
  sized += data;
  std::string out;
  put32(out, crc(sized));
  return out + sized;
}

}  // namespace

std::string rar4Archive(const std::vector<RAREntry>& entries, const RAROptions& o) {
  // The length is given because the signature ends in a zero byte, which would otherwise be taken
  // as the string's end and lost.
  std::string out("Rar!\x1a\x07\x00", 7);
  out += block4(0x73, o.encryptedHeaders ? 0x0080 : 0, std::string(6, '\0'));
  // The archive stops here with filler bytes, so entries and the service block are not written
  // when headers are encrypted.
  if (o.encryptedHeaders) return out + std::string(64, '\x5a');
  if (o.serviceBlock) {
    std::string rest;
    const std::string name = "CMT";
    const std::string data = "archive comment";
    put32(rest, static_cast<uint32_t>(data.size()));
    put32(rest, static_cast<uint32_t>(data.size()));
    rest += '\3';
    put32(rest, crc(data));
    put32(rest, 0);
    rest += '\x1d';
    rest += '\x30';
    put16(rest, static_cast<uint32_t>(name.size()));
    put32(rest, 0);
    rest += name;
    // The comment text follows the block, outside its header checksum; its own CRC-32 is already
    // in rest.
    out += block4(0x7a, 0x8000, rest) + data;
  }
  for (const auto& e : entries) {
    const uint64_t size = e.declaredSize.value_or(e.data.size());
    // A size beyond 32 bits needs the two extra words below, and the flag must be set exactly when
    // they are written, or a reader would take them for the name.
    const bool large = e.unknownSize || size > 0xffffffffu;
    uint32_t flags = 0x8000;
    if (e.directory) flags |= 0x00e0;
    if (e.encrypted) flags |= 0x0004;
    if (e.unicodeName) flags |= 0x0200;
    if (large) flags |= 0x0100;
    std::string rest;
    // The first size is the real length of the data, so a reader can find the next block. The
    // second may be a false claim from declaredSize.
    put32(rest, static_cast<uint32_t>(e.data.size()));
    put32(rest, e.unknownSize ? 0xffffffffu : static_cast<uint32_t>(size));
    rest += '\3';  // Unix
    put32(rest, crc(e.data));
    put32(rest, 0x5a000000);  // a DOS date
    rest += '\x1d';
    rest += '\x30';  // stored
    put16(rest, static_cast<uint32_t>(e.name.size()));
    put32(rest, e.symlink ? 0120777 : e.directory ? 040755 : 0100644);
    if (large) {
      put32(rest, 0);
      // The high half of the size: 5 GiB is split into 0x40000000 above and 1 here. An unknown
      // size has all bits set in both halves.
      put32(rest, e.unknownSize ? 0xffffffffu : static_cast<uint32_t>(size >> 32));
    }
    rest += e.name;
    out += block4(0x74, flags, rest) + e.data;
  }
  out += block4(0x7b, 0x4000, "");
  return out;
}

std::string rar5Archive(const std::vector<RAREntry>& entries, const RAROptions& o) {
  std::string out("Rar!\x1a\x07\x01\x00", 8);
  if (o.encryptedHeaders) {
    std::string h;
    putVint(h, 4);
    putVint(h, 0);
    putVint(h, 0);  // version
    putVint(h, 0);  // flags
    h += '\x0f';    // KDF count
    h += std::string(16, '\x11');
    return out + block5(h) + std::string(64, '\x5a');
  }
  {
    std::string h;
    putVint(h, 1);
    putVint(h, 0);
    putVint(h, 0);
    out += block5(h);
  }
  // File entries and the service block share this layout and differ only in the type passed in.
  const auto fileHeader = [](uint64_t type, const RAREntry& e) {
    std::string extra;
    if (e.encrypted) {
      // A record is built apart first because its length has to stand in front of it.
      std::string rec;
      putVint(rec, 0x01);
      putVint(rec, 0);  // AES-256
      putVint(rec, 0);
      rec += '\x0f';
      rec += std::string(32, '\x22');  // salt and IV
      putVint(extra, rec.size());
      extra += rec;
    }
    if (e.symlink) {
      std::string rec;
      putVint(rec, 0x05);
      putVint(rec, 1);  // Unix symlink
      putVint(rec, 0);
      putVint(rec, e.data.size());
      rec += e.data;
      putVint(extra, rec.size());
      extra += rec;
    }
    std::string h;
    putVint(h, type);
    // The low bit announces the size field of the extra area, so it is set only when that field
    // follows.
    putVint(h, 0x0002 | (extra.empty() ? 0 : 0x0001));
    if (!extra.empty()) putVint(h, extra.size());
    putVint(h, e.data.size());
    uint64_t fileFlags = 0x0004;
    if (e.directory) fileFlags |= 0x0001;
    if (e.unknownSize) fileFlags |= 0x0008;
    putVint(h, fileFlags);
    putVint(h, e.unknownSize ? 0 : e.declaredSize.value_or(e.data.size()));
    putVint(h, e.symlink ? 0120777 : e.directory ? 040755 : 0100644);
    put32(h, crc(e.data));
    // compression changes only what the header states; the data is still appended as it is.
    putVint(h, e.compression.value_or(0));
    putVint(h, 1);  // Unix
    putVint(h, e.name.size());
    h += e.name;
    h += extra;
    // The header checksum includes the extra area but not the data, which has its own CRC-32 in
    // the header.
    return block5(h) + e.data;
  };
  if (o.serviceBlock) {
    RAREntry cmt;
    cmt.name = "CMT";
    cmt.data = "archive comment";
    out += fileHeader(3, cmt);
  }
  for (const auto& e : entries) out += fileHeader(2, e);
  std::string end;
  putVint(end, 5);
  putVint(end, 0);
  putVint(end, 0);
  out += block5(end);
  return out;
}

void writeSevenZip(const std::filesystem::path& path, const std::vector<SevenZipEntry>& entries, bool compress) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  archive_write_set_format_option(a, "7zip", "compression", compress ? "lzma2" : "store");
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, e.name.c_str());
    if (e.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (!e.symlinkTarget.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlinkTarget.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // A regular file's size has to be set before its header is written, since libarchive accepts
      // only that many data bytes for the entry.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (!e.directory && e.symlinkTarget.empty() && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  // 7z keeps its list of entries at the end of the file, so the archive is not readable until the
  // close has written it.
  archive_write_close(a);
  archive_write_free(a);
}

std::string readBinary(const std::filesystem::path& path) {
  // Binary mode keeps Windows from translating line ends, which would change archive bytes. A file
  // that cannot be opened yields an empty string.
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeBinary(const std::filesystem::path& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

ClientArtifact providerArtifact(const std::string& bytes, const std::string& format,
                                const std::vector<std::string>& manifests, int64_t chunkSize) {
  ClientArtifact a;
  a.canonicalID = "CvProviderMod0001";
  a.displayName = "Provider Mod";
  a.version = "1.0";
  a.sha256 = std::string(64, 'd');
  a.deliveryMode = "provider";
  a.provider = "nexus";
  a.providerDelivery = "service";
  a.providerResolve = "/api/v1/provider/resolve/CvProviderMod0001";
  // sourceSHA, sourceSize and sourceChunks all come from the same bytes, so they agree with one
  // another; altered bytes need a new artifact.
  a.sourceSHA = sha256Hex(bytes);
  a.sourceSize = static_cast<int64_t>(bytes.size());
  a.sourceChunkSize = chunkSize;
  for (auto& d : chunkDigests(bytes, chunkSize)) a.sourceChunks.push_back(std::move(d));
  a.archiveFormat = format;
  // format is used as the file extension too: "7z" gives "Provider Mod-1-0.7z".
  a.fileName = "Provider Mod-1-0." + format;
  for (const auto& p : manifests) {
    SourceManifest m;
    m.path = p;
    a.sourceManifests.push_back(m);
  }
  return a;
}

}  // namespace cv::test
