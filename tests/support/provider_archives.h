// Provider archives for tests and benchmarks: stored RAR 4 and RAR 5
// archives written byte by byte from the public format descriptions (no tool
// here creates RAR files), 7z archives written by libarchive, and the
// artifact that pins an archive's bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/records.h"

namespace cv::test {

struct RAREntry {
  std::string name;
  std::string data;
  bool directory = false;
  bool symlink = false;                  // RAR 4: Unix link mode; RAR 5: redirection record
  bool encrypted = false;                // RAR 4: password flag; RAR 5: encryption record
  bool unknownSize = false;              // expanded size not recorded
  std::optional<uint64_t> declaredSize;  // expanded size written instead of the real one
  // RAR 5: compression information written as is (method and dictionary
  // bits); the data is still written raw.
  std::optional<uint64_t> compression;
  // RAR 4: the name flagged as Unicode (UTF-8 without the packed form).
  bool unicodeName = false;
};

struct RAROptions {
  bool encryptedHeaders = false;
  // A comment or other service block before the first file.
  bool serviceBlock = false;
};

std::string rar4Archive(const std::vector<RAREntry>& entries, const RAROptions& o = {});
std::string rar5Archive(const std::vector<RAREntry>& entries, const RAROptions& o = {});

struct SevenZipEntry {
  std::string name;
  std::string data;
  bool directory = false;
  std::string symlinkTarget;  // non-empty: a symbolic link
};

// A 7z archive written by libarchive (stored, or LZMA2 when `compress`).
void writeSevenZip(const std::filesystem::path& path, const std::vector<SevenZipEntry>& entries, bool compress = false);

std::string readBinary(const std::filesystem::path& path);
void writeBinary(const std::filesystem::path& path, const std::string& data);

// A provider artifact that pins exactly `bytes`, approving `manifests`
// (paths of ModInfo.xml files).
ClientArtifact providerArtifact(const std::string& bytes, const std::string& format,
                                const std::vector<std::string>& manifests, int64_t chunkSize = 65536);

}  // namespace cv::test
