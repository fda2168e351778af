// Verified service packages: the ZIP reader, the lock file, measuring a
// package before anything is written, and extracting its mod folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "service/records.h"
#include "service/staged_files.h"

namespace cv {

inline constexpr std::string_view kPackageLockName = "cindervale-modset.lock.json";
// At most this much of the lock file is read.
inline constexpr int64_t kPackageLockLimit = 1048576;
// The largest sum of uncompressed entry sizes that one package may declare.
inline constexpr int64_t kPackageExpandedLimit = 107374182400;

struct PackageLockMod {
  std::string folder;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("folder", &PackageLockMod::folder)); }
};

struct PackageLock {
  std::string canonicalID;
  std::string archiveSHA256;
  json::List<PackageLockMod> mods;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("canonicalId", &PackageLock::canonicalID),
                           json::field("archiveSha256", &PackageLock::archiveSHA256),
                           json::field("mods", &PackageLock::mods));
  }
};

// A ZIP file read through its central directory, so that sizes and modes
// come from the directory and nothing is decompressed to list it. Entries
// are visited in archive order, one pass at a time.
class ZipArchive {
 public:
  struct Entry {
    std::string name;  // as stored (UTF-8 where the archive says so)
    int64_t size = 0;  // uncompressed size from the directory
    bool sizeKnown = false;
    bool symlink = false;
    bool encrypted = false;
  };

  static Result<ZipArchive> open(const std::filesystem::path& path);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Starts a new pass at the first entry.
  Status rewind();
  // The next entry of the current pass, or nullopt after the last.
  Result<std::optional<Entry>> next();
  // The current entry's data, piece by piece; an empty view at its end. The
  // view stays valid until the next call.
  Result<std::string_view> readBlock();

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The first entry named exactly like the lock file, decoded from at most
// 1 MiB of it. Starts a new pass over the archive.
Result<PackageLock> readPackageLock(ZipArchive& zip);

// The sum of the declared uncompressed sizes of every entry, after vetting
// each path; nothing is written. Stops with the context's error between
// entries.
Result<int64_t> packageExpandedSize(const Context& ctx, const std::filesystem::path& package,
                                    const ClientArtifact& artifact);

// Writes the package's mod files under `root` (exclusive creation, 0644
// files, 0755 folders). Files written before a failure stay; the caller
// removes the stage it was building. Stops with the context's error between
// entries and every few MiB within one. With `written`, every file written
// is added to it with its size and the SHA-256 of the bytes written.
Status extractPackage(const Context& ctx, const std::filesystem::path& package, const std::filesystem::path& root,
                      std::string_view canonicalID, std::string_view displayName, std::string_view sha256,
                      StagedFiles* written = nullptr);

}  // namespace cv
