// Provider archives (the mod author's own ZIP, 7z or RAR file) after their
// identity was proven: inspection without writing anything, the plan of mod
// roots and folder names, and extraction of exactly those roots into a stage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/seams.h"
#include "provider/rar_headers.h"
#include "service/records.h"
#include "service/staged_files.h"

namespace cv {

inline constexpr int64_t kMaxProviderEntries = 100000;
inline constexpr size_t kMaxProviderEntryPath = 256;
inline constexpr int64_t kMaxProviderExpandedBytes = 107374182400;  // 100 GiB
inline constexpr size_t kMaxProviderFolderBase = 80;

// One mod root of an archive and the folder it becomes in the stage.
struct ProviderTarget {
  SourceManifest manifest;
  std::string root;    // folder of the root ModInfo.xml in the archive; empty at the top level
  std::string folder;  // folder name under the stage's Mods
};

// A file entry that the extractor could not write: its data is encrypted,
// or packed with a method the decoder lacks.
struct ProviderBlockedEntry {
  std::string path;  // cleaned
  bool encrypted = false;
  std::string method;  // the packing method's name, when that is the reason
};

struct ProviderScan {
  int64_t expandedSize = 0;
  // Lower-cased cleaned paths of every ModInfo.xml file.
  std::set<std::string> inventory;
  // In archive order. The plan refuses the archive when one of them lies
  // under a mod root (ZIP and 7z; RAR refuses encryption in every entry).
  std::vector<ProviderBlockedEntry> blocked;
};

struct ProviderPlan {
  int64_t expandedSize = 0;
  std::vector<ProviderTarget> targets;
};

// The scans read every entry's header without writing anything; they stop
// with the context's error between entries.
Result<ProviderPlan> buildProviderPlanAfterIdentity(const Context& ctx, const std::filesystem::path& archive,
                                                    const ClientArtifact& artifact);

Result<ProviderScan> scanProviderArchive(const Context& ctx, const std::filesystem::path& archive,
                                         const ClientArtifact& artifact);
Result<ProviderScan> scanProviderZIP(const Context& ctx, const std::filesystem::path& archive);
Result<ProviderScan> scanProviderSevenZip(const Context& ctx, const std::filesystem::path& archive);
Result<ProviderScan> scanProviderRAR(const Context& ctx, const std::filesystem::path& archive);

// The manifests that are not inside another approved manifest's folder,
// shallowest first.
std::vector<SourceManifest> topLevelSourceManifests(const std::vector<SourceManifest>& manifests);
// A folder name made of ASCII letters, digits, '-', '.' and '_' (at most 80
// bytes), or "mod".
std::string safeProviderFolder(std::string_view text);
// `name`, or `name` with a number, not yet in `used` (lower-cased names);
// records the choice in `used`.
std::string uniqueProviderFolder(std::string_view name, std::set<std::string>& used);

// Writes the plan's targets under <stage>/Mods. Stops with the context's
// error before the first folder, between entries and every few MiB within
// one; what was written stays for the caller, which removes the stage it was
// building.
// The provider's file name names the archive in errors (the cache file's
// name when empty). `hook` is asked before each flush ("flush" with the
// file, or with the stage for the one flush of the whole file system); an
// error stops the extraction. With `written`, every file written is added to
// it with its size and the SHA-256 of the bytes written.
Status extractProviderArchiveWithPlan(const Context& ctx, const std::filesystem::path& archive,
                                      const std::filesystem::path& stage, const std::vector<ProviderTarget>& targets,
                                      const ClientArtifact& artifact, const MutationHook& hook = {},
                                      StagedFiles* written = nullptr);

// An open RAR file with its header reader and, for extraction, the decoder
// of its data.
class ProviderRAR {
 public:
  ProviderRAR(ProviderRAR&&) noexcept;
  ProviderRAR& operator=(ProviderRAR&&) noexcept;
  ~ProviderRAR();

  // The next entry header; nullopt at the end. With the decoder open, the
  // decoder is moved to the same entry (its data is then readable).
  Result<std::optional<RARHeader>> next();
  // Puts the decoder on the entry `next` returned; fails when the decoder
  // sees another entry there.
  Status openData(const RARHeader& header);
  // The current entry's data; 0 at its end.
  Result<size_t> read(char* buf, size_t size);
  // Closes the file; reports the close error.
  Status close();

 private:
  friend Result<ProviderRAR> openProviderRAR(const std::filesystem::path&, bool);
  struct Impl;
  explicit ProviderRAR(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens the file and its header reader (dictionary limit 512 MiB); with
// `withData`, also the decoder that extraction reads from.
Result<ProviderRAR> openProviderRAR(const std::filesystem::path& archive, bool withData = false);

// The header checks of a RAR entry against the rest of the expanded-size
// budget; the entry's cleaned path.
Result<std::string> validateProviderRARHeader(const RARHeader& header, int64_t budget);

// The first target whose root holds `cleanedPath`, or null.
const ProviderTarget* providerTargetFor(std::string_view cleanedPath, const std::vector<ProviderTarget>& targets);

// Reads up to `size` bytes of an entry's data; 0 at its end.
using ProviderEntryReader = std::function<Result<size_t>(char* buf, size_t size)>;

// Writes one entry under <stage>/Mods/<target folder>, relative to the
// target's root: created exclusively with exactly `size` bytes. The
// extraction flushes all its files to stable storage once at its end. Stops
// with the context's error every few MiB. With `written`, the file is added
// to it (its path relative to the stage, its size and digest).
Status writeProviderEntry(const Context& ctx, const ProviderEntryReader& reader, int64_t size,
                          const std::filesystem::path& stage, std::string_view cleanedPath,
                          const ProviderTarget& target, const MutationHook& hook = {},
                          StagedFiles* written = nullptr);

}  // namespace cv
