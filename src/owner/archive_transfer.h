// One owner archive transfer from start to end: the private cache, the
// download of the exact Nexus archive, its local verification, the upload to
// the service and the wait for the service's inspection. The worker reports
// every change of the transfer record through the caller's locked update.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/seams.h"
#include "owner/archive_state.h"
#include "owner/nexus_lookup.h"
#include "provider/nexus_download.h"

namespace cv::owner {

inline constexpr const char* kNexusCacheFolder = "provider-cache";
inline constexpr const char* kNexusCacheSubfolder = "nexus";
// The name of the service's page that lists approved mods.
inline constexpr const char* kServiceLibraryPage = "the Cindervale Mod Library";

inline constexpr const char* kArchiveAuthorizeMessage =
    "This Nexus account needs one website-approved Download with Manager link. Paste that one-time nxm:// link "
    "below to continue automatically.";
inline constexpr const char* kArchiveCancelledMessage =
    "Transfer cancelled safely. A verified partial download was kept for resume.";

// What one transfer works from: copies taken when it started.
struct NexusArchiveJob {
  std::filesystem::path dataDir;
  std::string origin;   // the configured service origin
  std::string apiBase;  // the Nexus API base
  std::string apiKey;   // the owner's key (secret)
  int64_t projectID = 0;
  NexusNormalizedFile file;  // the looked-up file (its page)
  NexusArchivePermit permit;
  std::optional<NexusDownloadAuthorization> authorization;
};

// One change of the transfer record, applied under the record's lock.
using NexusArchiveChange = std::function<void(NexusArchiveStatus&)>;
using NexusArchiveUpdate = std::function<void(const NexusArchiveChange&)>;

// <dataDir>/provider-cache/nexus/<project>/<file>
std::filesystem::path nexusArchiveCacheDir(const std::filesystem::path& dataDir, int64_t projectID, int64_t fileID);

// The preset records.
NexusArchiveStatus readyNexusArchiveStatus();
NexusArchiveStatus startingNexusArchiveStatus();

// The background worker of one transfer; it ends with the record in a state
// other than "running".
void runNexusArchive(const Context& ctx, const Seams& seams, const NexusArchiveJob& job,
                     const NexusArchiveUpdate& update);

}  // namespace cv::owner
