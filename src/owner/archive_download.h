// The owner's download of one exact Nexus archive into the private cache:
// ranged, resumable requests to short-lived delivery links over up to eight
// connection attempts, rotating through the links Nexus hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/seams.h"
#include "owner/archive_handoff.h"

namespace cv::owner {

inline constexpr int kNexusArchiveAttempts = 8;
inline constexpr int kNexusArchiveMaxRedirects = 5;

// The client of every archive delivery: no overall time limit, at most
// five redirects, each to a trusted delivery URL.
const HttpClient& nexusArchiveClient();

// Fresh delivery links for one attempt.
using NexusLinkResolver = std::function<Result<std::vector<std::string>>(const Context&)>;
// (bytes done, bytes total, attempt, message)
using NexusDownloadProgress = std::function<void(int64_t done, int64_t total, int attempt, const std::string& message)>;

// One connection: GET `url` from `offset` (a Range request above 0) and
// append to the partial file until it holds `size` bytes. A server that
// ignores the range starts the file again; a range that does not match
// exactly, a declared length that does not fit, or more bytes than the size
// fail without keeping the surplus. Bytes written stay for the next attempt.
// `progress` hears the partial file's length as bytes arrive.
Status downloadNexusRange(const Context& ctx, const HttpClient& client, const std::string& url,
                          const std::filesystem::path& partial, int64_t offset, int64_t size,
                          const ByteProgress& progress);

// Downloads the archive of exactly `size` bytes to `partial` and renames it
// to `finalPath` when complete: up to eight attempts, each asking `resolve`
// for fresh links and taking the next link in turn; waits of 1, 2, 4 and 8
// seconds between attempts through `seams`. A NexusAuthorizationRequired
// error of `resolve` ends the download at once.
Status downloadNexusArchive(const Context& ctx, const Seams& seams, const HttpClient& client,
                            const std::filesystem::path& partial, const std::filesystem::path& finalPath, int64_t size,
                            const NexusLinkResolver& resolve, const NexusDownloadProgress& progress);

}  // namespace cv::owner
