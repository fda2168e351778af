// The resumable, chunk-verified download of a service package into the
// per-user package cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk_map.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/seams.h"
#include "core/sha256.h"
#include "service/progress.h"
#include "service/records.h"

namespace cv {

inline constexpr int64_t kMaxPackageBytes = 53687091200;     // 50 GiB
inline constexpr int64_t kMaxPackageChunkBytes = 536870912;  // 512 MiB
inline constexpr int64_t kDownloadProgressStep = 4194304;    // 4 MiB
inline constexpr int kPackageRequestAttempts = 8;
inline constexpr int kPackageRangeRepairs = 3;
inline constexpr std::chrono::hours kPackageRequestLimit{2};

// The settings of the client that fetches packages.
HttpClientOptions packageClientOptions();

// Makes sure the exact package of `artifact` lies verified in
// <dataDir>/packages and returns its path.
Result<std::filesystem::path> ensurePackageWithProgress(const Context& ctx, const Seams& seams,
                                                        const std::filesystem::path& dataDir, std::string_view baseURL,
                                                        const ProgressFunc& progress, const ClientArtifact& artifact);

// The chunks a package is fetched and verified in.
inline ChunkMap packageChunkMap(const ClientArtifact& a) { return {a.sizeBytes, a.packageChunkSize}; }

// The saved part of a chunk-verified download and how its check reads to
// the user.
struct SavedChunks {
  ChunkMap chunks;
  // One hex digest per chunk (letter case does not matter).
  const std::vector<std::string>& digests;
  std::string_view displayName;
  // Reported after a damaged chunk was cut away.
  std::string_view damagedMessage;
};

// The chunk boundary (or the file's end) up to which the saved `partial`
// file of `size` bytes (0 < size <= the file's size) verifies. A partial
// chunk at the end and the first chunk that fails, with everything after
// it, are cut away. Each verified chunk is reported as "verifying"; with
// `prefixDigest`, its bytes are fed to it in file order. A cancellation
// stops the check with the context's error and changes nothing more.
Result<int64_t> verifiedSavedChunks(const Context& ctx, const std::filesystem::path& partial, int64_t size,
                                    const SavedChunks& saved, const ProgressFunc& progress,
                                    BackgroundSha256* prefixDigest = nullptr);

// The chunk boundary (or the package's end) up to which the saved partial
// file verifies; damaged or impossible parts are cut away first. With
// `prefixDigest`, the bytes of the chunks that verify are fed to it in file
// order (a chunk that fails is taken out again). A cancellation stops the
// check with the context's error and leaves the saved bytes as they are.
Result<int64_t> verifiedResumeOffset(const Context& ctx, const std::filesystem::path& partial,
                                     const ProgressFunc& progress, const ClientArtifact& artifact,
                                     BackgroundSha256* prefixDigest = nullptr);

// Lower-case hex SHA-256 of exactly `length` bytes at `offset`. With `ctx`,
// stops with its error between two reads.
Result<std::string> fileRangeSHA256(const std::filesystem::path& path, int64_t offset, int64_t length,
                                    const Context* ctx = nullptr);
Result<std::string> fileSHA256(const std::filesystem::path& path);

// The whole-file digest, then the lock file against the artifact's pin.
Status validatePackage(const std::filesystem::path& path, const ClientArtifact& artifact);

// The wait before the next attempt after `response` (none after a transport
// error) failed on attempt `attempt` (from 0).
Clock::duration packageRetryDelay(const HttpResponse* response, int attempt);
Clock::duration packageRetryDelay(const HttpResponse* response, int attempt, std::chrono::system_clock::time_point now);
// A wait as the pacing message shows it: rounded to whole seconds, "2s",
// "30s", "1m0s".
std::string formatWait(Clock::duration d);

bool validPackageChunkManifest(const ClientArtifact& artifact);

// The writer that downloaded bytes pass through on their way to disk; it
// reports progress at most once per 4 MiB and at the package's end.
struct DownloadWriteResult {
  size_t written = 0;
  std::optional<Error> error;
};

struct DownloadProgressWriter {
  std::function<DownloadWriteResult(std::string_view)> writer;
  int64_t total = 0;
  int64_t written = 0;
  int64_t lastSent = 0;
  std::string name;
  ProgressFunc progress;

  DownloadWriteResult write(std::string_view data);
};

}  // namespace cv
