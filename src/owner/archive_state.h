// The records of the owner's Nexus archive transfer that the local
// interface holds: the accepted capability (permit) and the transfer status
// the page polls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/timefmt.h"

namespace cv::owner {

// The largest archive a transfer takes (20 GiB).
inline constexpr int64_t kNexusArchiveMaxSize = 21474836480;

// The capability the service issued for one exact Nexus file; memory only.
struct NexusArchivePermit {
  std::string ticket;  // secret
  std::string canonicalID;
  int64_t projectID = 0;
  int64_t fileID = 0;
  std::string fileName;
  int64_t sizeBytes = 0;
  std::string gameVersion;
  Time expiresAt;
};

// Where a transfer stands, and the step it is at; each travels as its wire
// name ("authorization_required", "quarantine", …).
enum class NexusArchiveState : uint8_t { Idle, Ready, Running, Succeeded, AuthorizationRequired, Cancelled, Failed };
enum class NexusArchiveStage : uint8_t {
  Idle,
  Ready,
  Authorizing,
  Downloading,
  Verifying,
  Uploading,
  Quarantine,
  Authorize
};

std::string_view nexusArchiveStateName(NexusArchiveState state);
std::optional<NexusArchiveState> nexusArchiveStateNamed(std::string_view name);
std::string_view nexusArchiveStageName(NexusArchiveStage stage);
std::optional<NexusArchiveStage> nexusArchiveStageNamed(std::string_view name);

}  // namespace cv::owner

template <>
struct cv::EnumText<cv::owner::NexusArchiveState> {
  static constexpr auto name = cv::owner::nexusArchiveStateName;
  static constexpr auto named = cv::owner::nexusArchiveStateNamed;
  static constexpr std::string_view what = "state";
};
template <>
struct cv::EnumText<cv::owner::NexusArchiveStage> {
  static constexpr auto name = cv::owner::nexusArchiveStageName;
  static constexpr auto named = cv::owner::nexusArchiveStageNamed;
  static constexpr std::string_view what = "stage";
};

namespace cv::owner {

struct NexusArchiveStatus {
  NexusArchiveState state = NexusArchiveState::Idle;
  NexusArchiveStage stage = NexusArchiveStage::Idle;
  std::string message;
  std::string fileName;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  int attempt = 0;
  std::string canonicalId;
  std::string jobId;
  std::string providerPage;
  std::string archiveSha256;
  Time startedUtc;
  Time updatedUtc;
  // The step marker the page shows for the stage (kept by the local
  // interface).
  int phase = 0;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using S = NexusArchiveStatus;
    return std::make_tuple(field("state", &S::state), field("stage", &S::stage), field("message", &S::message),
                           field("fileName", &S::fileName, OmitEmpty), field("bytesDone", &S::bytesDone, OmitEmpty),
                           field("bytesTotal", &S::bytesTotal, OmitEmpty), field("attempt", &S::attempt, OmitEmpty),
                           field("canonicalId", &S::canonicalId, OmitEmpty), field("jobId", &S::jobId, OmitEmpty),
                           field("providerPage", &S::providerPage, OmitEmpty),
                           field("archiveSha256", &S::archiveSha256, OmitEmpty), field("startedUtc", &S::startedUtc),
                           field("updatedUtc", &S::updatedUtc), field("phase", &S::phase));
  }
};

// No transfer: state and stage "idle".
inline NexusArchiveStatus idleNexusArchiveStatus() { return {.message = "No Nexus archive transfer is running."}; }

}  // namespace cv::owner
