// Real ZIP archives for tests and benchmarks, written byte by byte so that
// hostile archives (unsafe names, symbolic links, lying directory sizes,
// duplicates) can be crafted as easily as honest packages.
//
// ZipBuilder keeps the archive in memory; ZipFileWriter streams a large one
// to disk. Both write local headers, the central directory (with Unix modes
// in the external attributes) and ZIP64 size fields where a size needs them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/records.h"

namespace cv::test {

struct ZipEntryOptions {
  bool deflate = false;
  // Unix type and permission bits recorded in the central directory
  // (0100644 for a file when unset).
  std::optional<uint32_t> unixMode;
  // Uncompressed size written into both headers instead of the real one
  // (crafted archives only; the data then no longer matches).
  std::optional<uint64_t> declaredSize;
  // Compression method number written into both headers instead of the
  // real one (stored or Deflate; crafted archives only).
  std::optional<uint16_t> method;
};

class ZipSink;

// Encodes entries into a sink; shared by the two front ends below.
class ZipEncoder {
 public:
  explicit ZipEncoder(ZipSink& sink) : sink_(sink) {}
  void add(const std::string& name, std::string_view data, const ZipEntryOptions& o);
  // A stored entry of `size` bytes produced piece by piece by `fill`
  // (called with a buffer, its length and the offset in the entry).
  void addGenerated(const std::string& name, uint64_t size, const std::function<void(char*, size_t, uint64_t)>& fill);
  void finish();

 private:
  struct Central {
    std::string name;
    uint16_t method;
    uint32_t crc;
    uint64_t compressed, uncompressed, offset;
    uint32_t mode;
  };
  void writeLocal(const Central& c);
  ZipSink& sink_;
  std::vector<Central> central_;
};

class ZipBuilder {
 public:
  ZipBuilder& file(std::string name, std::string data, ZipEntryOptions o = {});
  // A directory entry; `name` should end with "/".
  ZipBuilder& dir(std::string name);
  ZipBuilder& symlink(std::string name, std::string target);
  std::string build() const;

 private:
  struct Item {
    std::string name, data;
    ZipEntryOptions o;
  };
  std::vector<Item> items_;
};

// Streams entries into a file as they are added.
class ZipFileWriter {
 public:
  explicit ZipFileWriter(const std::filesystem::path& path);
  ~ZipFileWriter();
  void add(const std::string& name, std::string_view data, ZipEntryOptions o = {});
  void addGenerated(const std::string& name, uint64_t size, const std::function<void(char*, size_t, uint64_t)>& fill);
  // Writes the central directory and closes the file.
  void finish();

 private:
  std::unique_ptr<ZipSink> sink_;
  std::unique_ptr<ZipEncoder> enc_;
  bool finished_ = false;
};

// --- Service packages --------------------------------------------------------

struct PackageSpec {
  std::string canonicalID = "CvTestMod00000001";
  std::string displayName = "Test Mod";
  // The identity digest of the mod archive, recorded in the lock file.
  std::string sha256 = std::string(64, 'a');
  // Each folder gets Mods/<folder>/ModInfo.xml and one content file.
  std::vector<std::string> folders = {"TestMod"};
};

std::string packageLockJSON(const std::string& canonicalID, const std::string& sha256,
                            const std::vector<std::string>& folders);
std::string modInfoXML(const std::string& name);
// The lock file followed by every folder's ModInfo.xml and Config/blocks.xml.
ZipBuilder packageZip(const PackageSpec& recipe);

// SHA-256 of each `chunkSize` piece of `bytes`.
std::vector<std::string> chunkDigests(std::string_view bytes, int64_t chunkSize);
// The artifact that pins exactly `packageBytes`.
ClientArtifact packageArtifact(std::string_view packageBytes, const PackageSpec& recipe, int64_t chunkSize,
                               std::string packageURL);
// The same for a package file on disk (read in one streaming pass).
ClientArtifact packageArtifactForFile(const std::filesystem::path& file, const PackageSpec& recipe, int64_t chunkSize,
                                      std::string packageURL);

}  // namespace cv::test
