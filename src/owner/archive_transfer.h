// One owner archive transfer from start to end: the private cache, the
// download of the exact Nexus archive, its local verification, the upload to
// the service and the wait for the service's inspection. The worker reports
// each step as one typed event; applyNexusArchiveEvent is the one place that
// says what each does to the transfer record.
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

// What happened in a transfer, as its worker reports it.
struct NexusArchiveEvent {
  enum class What : uint8_t {
    DownloadStarted,        // message
    Downloading,            // done, total, attempt, message
    VerifyStarted,          // message
    Verifying,              // done, total
    Verified,               // archiveSha256, message: the upload starts
    Uploading,              // done, total, message
    Uploaded,               // done, jobId, message: the service's inspection starts
    Inspecting,             // message
    Succeeded,              // done, message
    AuthorizationRequired,  // providerPage, message
    Cancelled,              // message
    Failed,                 // message
  };
  What what = What::Downloading;
  int64_t done = 0;
  int64_t total = 0;
  int attempt = 0;
  std::string message;
  std::string archiveSha256;
  std::string jobId;
  std::string providerPage;
};
using NexusArchiveUpdate = std::function<void(const NexusArchiveEvent&)>;

// What `event` changes in the transfer record.
void applyNexusArchiveEvent(NexusArchiveStatus& status, const NexusArchiveEvent& event);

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
