// The header walks of provider archives: RAR 4 and RAR 5 headers read by
// the program itself, and 7z headers listed by the archive library, both
// without decompressing anything. The first byte picks the walk.
// Properties: the walk ends; every RAR header it reports is self-consistent
// and within the dictionary limit; an inspection that succeeds stays within
// the entry and size limits, lists only ModInfo.xml files, and gives the
// same answer twice.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "core/text.h"
#include "platform/file.h"
#include "provider/archive.h"
#include "provider/rar_headers.h"

namespace {

using namespace cv;
namespace fs = std::filesystem;

void checkScan(const Result<ProviderScan>& scan) {
  if (!scan) return;
  FUZZ_CHECK(scan->expandedSize >= 0 && scan->expandedSize <= kMaxProviderExpandedBytes);
  for (const auto& p : scan->inventory) {
    FUZZ_CHECK(p == toLowerASCII(p));
    FUZZ_CHECK(p.size() <= kMaxProviderEntryPath);
    FUZZ_CHECK(p == "modinfo.xml" || p.ends_with("/modinfo.xml"));
  }
}

void sameAnswer(const Result<ProviderScan>& a, const Result<ProviderScan>& b) {
  FUZZ_CHECK(a.has_value() == b.has_value());
  if (a) {
    FUZZ_CHECK(a->expandedSize == b->expandedSize && a->inventory == b->inventory);
  } else {
    FUZZ_CHECK(a.error().message() == b.error().message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool sevenZip = (data[0] & 1) != 0;
  const fs::path path = fuzz::scratchRoot() / (sevenZip ? "input.7z" : "input.rar");
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  if (sevenZip) {
    auto first = scanProviderSevenZip(Context::background(), path);
    checkScan(first);
    sameAnswer(first, scanProviderSevenZip(Context::background(), path));
    return 0;
  }

  auto file = platform::File::openRead(path);
  FUZZ_CHECK(file.has_value());
  if (auto reader = RARHeaderReader::open(*file)) {
    // Every header takes at least a few bytes of the file, so the walk ends.
    for (size_t n = 0;; ++n) {
      FUZZ_CHECK(n <= size);
      auto h = reader->next();
      if (!h || !*h) break;
      const RARHeader& e = **h;
      FUZZ_CHECK(e.version == reader->version());
      FUZZ_CHECK(e.dictionary >= 0 && e.dictionary <= kMaxRARDictionaryBytes);
      FUZZ_CHECK(e.packedSize >= 0 && e.packedSize <= static_cast<int64_t>(size));
      FUZZ_CHECK(!e.sizeKnown || e.size >= -1);
      if (e.headersEncrypted) {
        FUZZ_CHECK(!reader->next().value().has_value());
        break;
      }
    }
  }
  auto first = scanProviderRAR(Context::background(), path);
  checkScan(first);
  sameAnswer(first, scanProviderRAR(Context::background(), path));
  return 0;
}
