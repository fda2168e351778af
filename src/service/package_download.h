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
#include "transfer/range_transfer.h"

namespace cv {

inline constexpr int64_t kMaxPackageBytes = 53687091200;     // 50 GiB
inline constexpr int64_t kMaxPackageChunkBytes = 536870912;  // 512 MiB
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

// The chunk boundary (or the package's end) up to which the saved partial
// file verifies; damaged or impossible parts are cut away first. With
// `prefixDigest`, the bytes of the chunks that verify are fed to it in file
// order (a chunk that fails is taken out again). A cancellation stops the
// check with the context's error and leaves the saved bytes as they are.
Result<int64_t> verifiedResumeOffset(const Context& ctx, const std::filesystem::path& partial,
                                     const ProgressFunc& progress, const ClientArtifact& artifact,
                                     BackgroundSha256* prefixDigest = nullptr);

// The whole-file digest, then the lock file against the artifact's pin.
Status validatePackage(const std::filesystem::path& path, const ClientArtifact& artifact);

// The wait before the next attempt after `response` (none after a transport
// error) failed on attempt `attempt` (from 0).
Clock::duration packageRetryDelay(const HttpResponse* response, int attempt);
Clock::duration packageRetryDelay(const HttpResponse* response, int attempt, std::chrono::system_clock::time_point now);

bool validPackageChunkManifest(const ClientArtifact& artifact);

}  // namespace cv
