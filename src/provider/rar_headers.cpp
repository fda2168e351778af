/*
 * Walks the header blocks of a RAR 4 or RAR 5 archive and yields a record for each file or folder,
 * jumping over the packed data. open picks the format from the signature and places pos_ just
 * after it; next then hands over to next4 or next5. These verify a block's checksum, move pos_
 * past its data and loop until there is an entry to return. Their reads go through readExact,
 * which keeps one window of file bytes. Once ended_ or headersEncrypted_ is set, next answers
 * nullopt.
 */
#include "provider/rar_headers.h"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/utf8.h"

namespace cv {

namespace {

// No honest header comes near this; it bounds what a hostile one can make
// us allocate.
constexpr int64_t kMaxHeaderBytes = 2 << 20;
// Smallest amount fetched when the window misses, unless the file ends sooner.
constexpr int64_t kReadAhead = 64 << 10;

// RAR 5 compares all 32 bits of this value, RAR 4 only the low 16.
uint32_t crc32Of(std::string_view data) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Little-endian, so the bytes 34 12 (hex) give 0x1234. There is no bounds check: callers must have
// made sure that the bytes exist. The cast to uint8_t keeps bytes above 0x7f from being
// sign-extended.
uint32_t le16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

Error malformed(std::string_view what) { return Error(fmt::format("malformed RAR archive: {}", what)); }

// Reads RAR 5's variable-length integers and fixed fields from one header.
struct Cursor {
  std::string_view b;
  // Must not exceed b.size() when u32 or bytes is called, because they subtract it as an unsigned
  // number.
  size_t at = 0;

  // Each byte gives seven bits, lowest group first, and its top bit says that another follows:
  // 0x96 0x01 is 22 + (1 << 7) = 150. Ten bytes are the most a 64-bit value takes, and the tenth
  // may only supply bit 63.
  bool vint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (at >= b.size()) return false;
      const uint8_t byte = static_cast<uint8_t>(b[at++]);
      if (shift == 63 && (byte & 0x7e) != 0) return false;  // beyond 64 bits
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool u32(uint32_t& v) {
    if (b.size() - at < 4) return false;
    v = le32(b, at);
    at += 4;
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    if (b.size() - at < n) return false;
    out = b.substr(at, n);
    at += n;
    return true;
  }
};

// RAR 4 keeps a Unicode name as the OEM name, a zero byte, and the UTF-16
// text packed against that OEM name.
std::string decodeRAR4UnicodeName(std::string_view oem, std::string_view enc) {
  // The packed text starts with a shared high byte. Flag bytes follow, each steering four items
  // with two bits apiece, taken from the top. For example, 04 40 10 (hex) has high byte 04 and
  // first item code 1, so byte 10 becomes U+0410. units.size() is also the read position in the
  // OEM name.
  std::u16string units;
  size_t pos = 0;
  const uint8_t high = pos < enc.size() ? static_cast<uint8_t>(enc[pos++]) : 0;
  uint8_t flags = 0;
  int flagBits = 0;
  const auto byteAt = [&](size_t i) { return static_cast<uint8_t>(enc[i]); };
  // The cap is tested between items; a copied run is bounded by the length of the OEM name
  // instead.
  while (pos < enc.size() && units.size() < 4096) {
    if (flagBits == 0) {
      flags = byteAt(pos++);
      flagBits = 8;
    }
    switch (flags >> 6) {
      case 0:
        // The flag byte may have been the last one. This leaves the switch, the loop then ends,
        // and the units decoded so far are kept.
        if (pos >= enc.size()) break;
        units += static_cast<char16_t>(byteAt(pos++));
        break;
      case 1:
        if (pos >= enc.size()) break;
        units += static_cast<char16_t>(byteAt(pos++) | high << 8);
        break;
      case 2:
        if (pos + 1 >= enc.size()) break;
        units += static_cast<char16_t>(byteAt(pos) | byteAt(pos + 1) << 8);
        pos += 2;
        break;
      default: {
        if (pos >= enc.size()) break;
        // A run copies from the OEM name at the current position. The low seven bits plus 2 give
        // its length, so 0x03 and 0x83 both mean five characters. With the top bit set, a
        // correction is added to each byte modulo 256 and the shared high byte is applied.
        int length = byteAt(pos++);
        if ((length & 0x80) != 0) {
          if (pos >= enc.size()) break;
          const uint8_t correction = byteAt(pos++);
          for (length = (length & 0x7f) + 2; length > 0 && units.size() < oem.size(); --length) {
            const uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(oem[units.size()]) + correction);
            units += static_cast<char16_t>(c | high << 8);
          }
        } else {
          for (length += 2; length > 0 && units.size() < oem.size(); --length) {
            units += static_cast<char16_t>(static_cast<uint8_t>(oem[units.size()]));
          }
        }
        break;
      }
    }
    // Brings the next two-bit code to the top; after four codes flagBits is 0 and a new flag byte
    // is read.
    flags = static_cast<uint8_t>(flags << 2);
    flagBits -= 2;
  }
  return utf16ToUtf8(units);
}

// The top four bits of a 16-bit Unix mode hold the file type: 0xa1ff is a link with permissions
// 0777.
bool unixLink(uint64_t mode) { return (mode & 0xf000) == 0xa000; }
bool unixDirectory(uint64_t mode) { return (mode & 0xf000) == 0x4000; }

}  // namespace

// The range is checked by subtraction, so a large offset plus n cannot overflow. On success out
// holds its own copy, which stays valid when the window moves.
Status RARHeaderReader::readExact(int64_t offset, size_t n, std::string& out) {
  if (offset < 0 || offset > fileSize_ || static_cast<int64_t>(n) > fileSize_ - offset) {
    return fail(malformed("a header runs past the end of the file"));
  }
  if (offset < windowAt_ || offset + static_cast<int64_t>(n) > windowAt_ + static_cast<int64_t>(window_.size())) {
    // The headers of small entries lie close together: one read serves
    // several of them.
    const size_t want = std::max(n, static_cast<size_t>(std::min(kReadAhead, fileSize_ - offset)));
    window_.resize(want);
    windowAt_ = offset;
    size_t done = 0;
    // A read may deliver fewer bytes than asked for, so it is repeated until the window is full.
    while (done < want) {
      auto got = file_->readAt(window_.data() + done, want - done, offset + static_cast<int64_t>(done));
      if (!got || *got == 0) {
        // The window already has its new offset and full length here. Without clearing it, a later
        // call could be served bytes that were never read.
        window_.clear();
        if (!got) return fail(got.error());
        return fail(malformed("a header runs past the end of the file"));
      }
      done += *got;
    }
  }
  out.assign(window_, static_cast<size_t>(offset - windowAt_), n);
  return {};
}

Result<RARHeaderReader> RARHeaderReader::open(platform::File& file, int64_t dictionaryLimit) {
  auto size = file.size();
  if (!size) return fail(size.error());
  // The reader keeps a pointer to the file, so the file must outlive it.
  RARHeaderReader r(file, *size, dictionaryLimit);
  std::string sig;
  // The RAR 5 signature has 8 bytes and the RAR 4 one 7. A shorter file leaves sig empty, which
  // gives version 0 and the "not a RAR archive" error.
  if (*size >= 8) {
    if (auto st = r.readExact(0, 8, sig); !st) return fail(st.error());
  } else if (*size >= 7) {
    if (auto st = r.readExact(0, 7, sig); !st) return fail(st.error());
  }
  r.version_ = rarSignatureVersion(sig);
  if (r.version_ == 5) {
    r.pos_ = kRAR5Signature.size();
  } else if (r.version_ == 4) {
    r.pos_ = kRAR4Signature.size();
    // The archive header must come first.
    std::string base;
    // Only a peek at the type byte: pos_ stays put, so next4 reads this block again, verifies its
    // checksum and looks at its encryption flag.
    if (auto st = r.readExact(r.pos_, 7, base); !st) return fail(st.error());
    if (static_cast<uint8_t>(base[2]) != 0x73) return fail(malformed("the archive header is missing"));
  } else {
    return fail("not a RAR archive");
  }
  return r;
}

Result<std::optional<RARHeader>> RARHeaderReader::next() {
  if (ended_ || headersEncrypted_) return std::optional<RARHeader>{};
  return version_ == 5 ? next5() : next4();
}

Result<std::optional<RARHeader>> RARHeaderReader::next4() {
  std::string h;
  for (;;) {
    // Ending exactly between two blocks is a normal end, even without an end marker. One to six
    // leftover bytes fail in the read below.
    if (pos_ == fileSize_) {
      ended_ = true;
      return std::optional<RARHeader>{};
    }
    if (auto st = readExact(pos_, 7, h); !st) return fail(st.error());
    const uint32_t crc = le16(h, 0);
    const uint8_t type = static_cast<uint8_t>(h[2]);
    const uint32_t flags = le16(h, 3);
    const uint32_t size = le16(h, 5);
    // The size includes these seven fixed bytes (checksum, type, flags, size). The minimum also
    // guarantees that pos_ advances on every pass.
    if (size < 7) return fail(malformed("a header is too short"));
    if (auto st = readExact(pos_, size, h); !st) return fail(st.error());
    // The sum covers everything after its own two bytes.
    if ((crc32Of(std::string_view(h).substr(2)) & 0xffff) != crc) return fail(malformed("header checksum mismatch"));

    int64_t dataSize = 0;
    // This flag announces a four-byte data length at offset 7, hence the minimum of 11.
    if ((flags & 0x8000) != 0) {
      if (size < 11) return fail(malformed("a header is too short"));
      dataSize = le32(h, 7);
    }
    // What follows cannot be parsed, so the caller gets one marker record without a name, and
    // nullopt after that.
    if (type == 0x73 && (flags & 0x0080) != 0) {  // headers encrypted from here on
      headersEncrypted_ = true;
      RARHeader out;
      out.version = 4;
      out.headersEncrypted = true;
      return std::optional<RARHeader>(std::move(out));
    }
    if (type == 0x7b) {
      ended_ = true;
      return std::optional<RARHeader>{};
    }
    if (type == 0x74 || type == 0x7a) {
      if (size < 32) return fail(malformed("a file header is too short"));
      const bool large = (flags & 0x0100) != 0;
      size_t nameAt = large ? 40 : 32;
      const uint32_t nameSize = le16(h, 26);
      // With the large flag nameAt is 40, so this test also keeps the reads at offsets 32 and 36
      // inside the header, even for an empty name.
      if (nameAt + nameSize > size) return fail(malformed("a file name runs past its header"));
      uint64_t packed = le32(h, 7);
      uint64_t unpacked = le32(h, 11);
      bool sizeKnown = true;
      if (large) {
        // The high halves of both sizes sit between the fixed fields and the name; a high half of
        // 1 adds 4 GiB.
        packed |= static_cast<uint64_t>(le32(h, 32)) << 32;
        const uint32_t highUnpacked = le32(h, 36);
        unpacked |= static_cast<uint64_t>(highUnpacked) << 32;
        sizeKnown = unpacked != UINT64_MAX;
      } else {
        // All bits set, in the width in use, means that the expanded size was not recorded.
        sizeKnown = unpacked != 0xffffffff;
      }
      if (packed > static_cast<uint64_t>(INT64_MAX)) return fail(malformed("a data size is too large"));
      dataSize = static_cast<int64_t>(packed);
      const int64_t headerEnd = pos_ + size;
      // headerEnd cannot lie past the file, since the whole header was read, so the subtraction
      // does not go negative.
      if (dataSize > fileSize_ - headerEnd) return fail(malformed("file data runs past the end of the archive"));
      pos_ = headerEnd + dataSize;
      if (type == 0x7a) continue;  // service data (comments, streams, ACLs)

      // The two bits mean continued from the previous volume and into the next. Service blocks
      // have been passed over by now, so a split one is no error.
      if ((flags & 0x0003) != 0) return fail(malformed("an entry continues in another volume"));
      RARHeader out;
      out.version = 4;
      std::string_view name = std::string_view(h).substr(nameAt, nameSize);
      if ((flags & 0x0200) != 0) {
        auto zero = name.find('\0');
        // Without a zero byte there is no packed text, and the name is kept as stored.
        out.name = zero == std::string_view::npos ? std::string(name)
                                                  : decodeRAR4UnicodeName(name.substr(0, zero), name.substr(zero + 1));
      } else {
        out.name = std::string(name);
      }
      const uint8_t host = static_cast<uint8_t>(h[15]);
      const uint32_t attr = le32(h, 28);
      // The dictionary bits all set mark a folder. Otherwise the host system decides how to read
      // the attributes: 3 is Unix with a file mode, others are tested for the DOS directory bit
      // 0x10.
      out.directory =
          (flags & 0x00e0) == 0x00e0 || (host == 3 && unixDirectory(attr)) || (host != 3 && (attr & 0x10) != 0);
      out.symlink = host == 3 && unixLink(attr);
      out.dataEncrypted = (flags & 0x0004) != 0;
      out.sizeKnown = sizeKnown;
      // A known size above INT64_MAX also becomes -1 while sizeKnown stays true, so -1 has to be
      // handled apart from that flag.
      out.size = sizeKnown && unpacked <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(unpacked) : -1;
      out.packedSize = dataSize;
      // The three bits count doublings of 64 KiB: flags 0x00c0 give 6, so 65536 << 6 = 4 MiB. The
      // value 7 cannot get here because it means a folder.
      if (!out.directory) out.dictionary = int64_t{65536} << ((flags & 0x00e0) >> 5);
      if (out.dictionary > limit_) {
        // pos_ is already past this entry, so a further call would go on with the next block.
        return failf("RAR entry {} needs a decoding dictionary of {} bytes; the limit is {}", out.name, out.dictionary,
                     limit_);
      }
      return std::optional<RARHeader>(std::move(out));
    }
    // Any other block: its header and its added data are passed over.
    const int64_t headerEnd = pos_ + size;
    if (dataSize > fileSize_ - headerEnd) return fail(malformed("block data runs past the end of the archive"));
    pos_ = headerEnd + dataSize;
  }
}

Result<std::optional<RARHeader>> RARHeaderReader::next5() {
  std::string h;
  for (;;) {
    if (pos_ == fileSize_) {
      ended_ = true;
      return std::optional<RARHeader>{};
    }
    // The checksum, then the header size as a variable-length integer.
    const size_t probe = static_cast<size_t>(std::min<int64_t>(7, fileSize_ - pos_));
    // Four checksum bytes and at most three size bytes: 21 bits reach 2097151, just under
    // kMaxHeaderBytes. A longer size field is reported as unreadable.
    if (auto st = readExact(pos_, probe, h); !st) return fail(st.error());
    Cursor sc{h, 4};
    uint64_t headerSize = 0;
    if (probe < 5 || !sc.vint(headerSize)) return fail(malformed("a header size is unreadable"));
    if (headerSize == 0 || headerSize > kMaxHeaderBytes) return fail(malformed("a header size is out of range"));
    // The stored size counts from the end of its own field. With a one-byte field saying 32, the
    // block takes 4 + 1 + 32 = 37 bytes.
    const size_t total = sc.at + static_cast<size_t>(headerSize);
    if (auto st = readExact(pos_, total, h); !st) return fail(st.error());
    if (crc32Of(std::string_view(h).substr(4)) != le32(h, 0)) return fail(malformed("header checksum mismatch"));

    Cursor c{std::string_view(h).substr(0, total), sc.at};
    uint64_t type = 0, flags = 0, extraSize = 0, dataSize = 0;
    if (!c.vint(type) || !c.vint(flags)) return fail(malformed("a header is truncated"));
    if ((flags & 0x0001) != 0 && !c.vint(extraSize)) return fail(malformed("a header is truncated"));
    if ((flags & 0x0002) != 0 && !c.vint(dataSize)) return fail(malformed("a header is truncated"));
    // The extra area ends the header. This bound keeps extraAt below from falling before the
    // fields already read.
    if (extraSize > total - c.at) return fail(malformed("an extra area runs past its header"));
    // Compared as unsigned before the cast below, since a huge value would turn negative there and
    // pass.
    if (dataSize > static_cast<uint64_t>(fileSize_)) return fail(malformed("data runs past the end of the archive"));
    const int64_t headerEnd = pos_ + static_cast<int64_t>(total);
    if (static_cast<int64_t>(dataSize) > fileSize_ - headerEnd) {
      return fail(malformed("data runs past the end of the archive"));
    }
    // Moved before the type is looked at, so that skipping a block with continue lands on the next
    // one.
    pos_ = headerEnd + static_cast<int64_t>(dataSize);

    if (type == 4) {  // archive encryption: every later header is encrypted
      headersEncrypted_ = true;
      RARHeader out;
      out.version = 5;
      out.headersEncrypted = true;
      return std::optional<RARHeader>(std::move(out));
    }
    if (type == 5) {
      ended_ = true;
      return std::optional<RARHeader>{};
    }
    if (type != 2) continue;  // archive, service and unknown headers

    const size_t extraAt = total - static_cast<size_t>(extraSize);
    // Cut off where the extra area begins, so the file fields cannot run into its records.
    Cursor body{std::string_view(h).substr(0, extraAt), c.at};
    uint64_t fileFlags = 0, unpacked = 0, attr = 0, compression = 0, host = 0, nameSize = 0;
    uint32_t ignored = 0;
    std::string_view name;
    // The order is that of the stored fields. The two optional 32-bit values are read only to move
    // the cursor past them.
    if (!body.vint(fileFlags) || !body.vint(unpacked) || !body.vint(attr) ||
        ((fileFlags & 0x0002) != 0 && !body.u32(ignored)) || ((fileFlags & 0x0004) != 0 && !body.u32(ignored)) ||
        !body.vint(compression) || !body.vint(host) || !body.vint(nameSize) ||
        !body.bytes(static_cast<size_t>(std::min<uint64_t>(nameSize, SIZE_MAX)), name)) {
      return fail(malformed("a file header is truncated"));
    }
    // These are flags of the block header, not of fileFlags, where 0x0008 means an unknown size.
    if ((flags & 0x0018) != 0) return fail(malformed("an entry continues in another volume"));

    RARHeader out;
    out.version = 5;
    out.name = std::string(name);
    out.directory = (fileFlags & 0x0001) != 0;
    out.sizeKnown = (fileFlags & 0x0008) == 0;
    out.size = out.sizeKnown && unpacked <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(unpacked) : -1;
    out.packedSize = static_cast<int64_t>(dataSize);
    // Unix is host 1 in RAR 5, but 3 in RAR 4.
    out.symlink = host == 1 && unixLink(attr);
    const uint64_t algorithm = compression & 0x3f;
    if (!out.directory) {
      // RAR 5.0 uses four bits of the dictionary field; RAR 7 five bits and
      // a fraction of 1/32 steps above that.
      const uint64_t bits = compression >> 10 & (algorithm == 0 ? 0x0f : 0x1f);
      // Each step doubles 128 KiB: 3 gives 1 MiB. The largest value, 31, gives 2^48, which fits.
      int64_t dict = int64_t{131072} << bits;
      // For example, 1 MiB with a fraction of 8 adds 32768 * 8 and comes to 1310720 bytes.
      if (algorithm != 0) dict += dict / 32 * static_cast<int64_t>(compression >> 15 & 0x1f);
      // Declared even for stored data, and the decoder holds it to that.
      out.dictionary = dict;
    }

    Cursor extra{std::string_view(h).substr(0, total), extraAt};
    while (extra.at < total) {
      uint64_t recordSize = 0, recordType = 0;
      // A record's size counts from after its size field and must at least cover the type, so zero
      // is refused.
      if (!extra.vint(recordSize) || recordSize == 0 || recordSize > total - extra.at) {
        return fail(malformed("an extra record is truncated"));
      }
      const size_t recordEnd = extra.at + static_cast<size_t>(recordSize);
      if (!extra.vint(recordType) || extra.at > recordEnd) return fail(malformed("an extra record is truncated"));
      if (recordType == 0x01) out.dataEncrypted = true;
      if (recordType == 0x05) out.symlink = true;  // symbolic link, junction, hard link or file copy
      // Jumps over whatever fields the record holds, so unknown record types do no harm to the
      // walk.
      extra.at = recordEnd;
    }
    // Folders keep 0 here, so a declared dictionary matters for files only.
    if (out.dictionary > limit_) {
      return failf("RAR entry {} needs a decoding dictionary of {} bytes; the limit is {}", out.name, out.dictionary,
                   limit_);
    }
    return std::optional<RARHeader>(std::move(out));
  }
}

}  // namespace cv
