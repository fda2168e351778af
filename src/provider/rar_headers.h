// The entry headers of a RAR 4 or RAR 5 archive, read without touching any
// file data: names, kinds, expanded sizes, encryption and the decoding
// dictionary that each entry asks for. The archive library decodes the data
// but reports neither RAR 5's per-file encryption record nor the dictionary
// size, so these come from the headers themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/file.h"

namespace cv {

// The largest decoding dictionary a RAR entry may ask for.
inline constexpr int64_t kMaxRARDictionaryBytes = 536870912;  // 512 MiB
// The largest dictionary the RAR 5 decoder of the archive library accepts.
inline constexpr int64_t kDecodableRAR5DictionaryBytes = 67108864;  // 64 MiB

// The signatures a RAR archive starts with.
inline constexpr std::string_view kRAR4Signature("Rar!\x1a\x07\x00", 7);
inline constexpr std::string_view kRAR5Signature("Rar!\x1a\x07\x01\x00", 8);

// 5 or 4 when `head` starts with that version's signature; 0 otherwise.
inline int rarSignatureVersion(std::string_view head) {
  if (head.starts_with(kRAR5Signature)) return 5;
  if (head.starts_with(kRAR4Signature)) return 4;
  return 0;
}

struct RARHeader {
  int version = 0;   // 4 or 5
  std::string name;  // as stored, decoded to UTF-8 where the archive says how
  bool directory = false;
  bool symlink = false;  // a symbolic link, hard link or other redirection
  bool dataEncrypted = false;
  // The archive's headers are encrypted: nothing else of the entry is known.
  bool headersEncrypted = false;
  bool sizeKnown = true;
  int64_t size = 0;        // expanded size
  int64_t packedSize = 0;  // bytes of data that follow the header
  int64_t dictionary = 0;  // declared decoding dictionary in bytes (0 for folders)
};

// Reads the file headers of one archive in order, skipping service headers,
// comments and the data areas.
class RARHeaderReader {
 public:
  // Checks the signature and the archive header. Entries that ask for a
  // dictionary above `dictionaryLimit` are refused as unreadable.
  static Result<RARHeaderReader> open(platform::File& file, int64_t dictionaryLimit = kMaxRARDictionaryBytes);

  // The next file or folder header; nullopt at the end of the archive. After
  // a header with `headersEncrypted` nothing further can be read.
  Result<std::optional<RARHeader>> next();

  int version() const { return version_; }

 private:
  RARHeaderReader(platform::File& file, int64_t size, int64_t limit) : file_(&file), fileSize_(size), limit_(limit) {}
  Result<std::optional<RARHeader>> next4();
  Result<std::optional<RARHeader>> next5();
  // `n` bytes at `offset`, through a read-ahead window.
  Status readExact(int64_t offset, size_t n, std::string& out);

  platform::File* file_;
  int64_t fileSize_ = 0;
  int64_t limit_ = 0;
  int64_t pos_ = 0;
  int version_ = 0;
  bool headersEncrypted_ = false;
  bool ended_ = false;
  std::string window_;
  int64_t windowAt_ = 0;
};

}  // namespace cv
