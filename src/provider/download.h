// The download of one provider archive into the per-user provider cache:
// exactly the bytes the service inspected, fetched one verified chunk at a
// time through short-lived links, resumable from the last verified chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/seams.h"
#include "core/sha256.h"
#include "service/progress.h"
#include "service/records.h"

namespace cv {

inline constexpr int kProviderRequestAttempts = 8;
inline constexpr int kProviderRangeRepairs = 3;
inline constexpr std::chrono::seconds kProviderMaxWait{30};
inline constexpr std::string_view kProviderCacheFolder = "provider-packages";

// Gives a direct provider download link for an artifact (the service's
// resolver, or the player's own).
using ProviderResolver =
    std::function<Result<std::string>(const Context& ctx, std::string_view base, const ClientArtifact& artifact)>;

// Makes sure the exact archive of `artifact` lies verified in
// <dataDir>/provider-packages and returns its path. Without a resolver the
// service resolves the links. A PlayerProviderAccess error of the resolver
// comes back unchanged.
Result<std::filesystem::path> ensureProviderArchiveWithProgress(const Context& ctx, const Seams& seams,
                                                                const std::filesystem::path& dataDir,
                                                                std::string_view baseURL, const ProgressFunc& progress,
                                                                const ProviderResolver& resolver,
                                                                const ClientArtifact& artifact);

// The chunk boundary (or the archive's end) up to which the saved partial
// file verifies; damaged or impossible parts are cut away first. A
// cancellation stops the check with the context's error.
// With `prefixDigest`, the bytes of the chunks that verify are fed to it in
// file order.
Result<int64_t> verifiedProviderResumeOffset(const Context& ctx, const std::filesystem::path& partial,
                                             const ProgressFunc& progress, const ClientArtifact& artifact,
                                             BackgroundSha256* prefixDigest = nullptr);

// The file is a regular file of exactly the approved size and digest.
Status validateProviderArchiveIdentity(const std::filesystem::path& path, const ClientArtifact& artifact);

// The cache file name: the lower-case digest, a dot and the format.
std::string providerArchiveFileName(const ClientArtifact& artifact);

}  // namespace cv
