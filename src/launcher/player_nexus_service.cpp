/*
 * Holds the player's Nexus key and per-file download authorizations, and uses them to turn an
 * artifact into a download URL. Changes are applied under the lock, with expiry judged by `clock`.
 * Resolving takes a grant under the lock and makes its request after the release, so a slow
 * network call does not hold up a new key.
 */
#include "launcher/player_nexus_service.h"

#include <optional>

#include "provider/nexus_api.h"
#include "provider/access_error.h"
#include "provider/resolve.h"
#include "state/program_version.h"

namespace cv::webui {

PlayerNexusState playerNexusState(const PlayerNexusAccess& access, const Time& now) {
  // Tested before the expiry, so that a key that was never given reads as None and not as Expired.
  if (access.apiKey.empty()) return PlayerNexusState::None;
  return access.active(now) ? PlayerNexusState::Active : PlayerNexusState::Expired;
}

bool applyPlayerNexusChange(PlayerNexusAccess& access, const PlayerNexusChange& change, const Time& now) {
  switch (change.kind) {
    case PlayerNexusChange::Kind::Key:
      // Clearing everything first also drops the authorizations gathered under the previous key.
      access = {};
      access.apiKey = change.apiKey;
      access.expiresAt = Time{now.unixSeconds + kPlayerNexusKeyHours * 3600, now.nanos};
      return true;
    case PlayerNexusChange::Kind::Authorization:
      if (playerNexusState(access, now) != PlayerNexusState::Active) return false;
      // A second authorization for the same project and file replaces the first.
      access.authorizations[playerNexusAuthorizationKey(change.projectID, change.fileID)] = change.authorization;
      return true;
  }
  return false;
}

bool PlayerNexusService::change(const PlayerNexusChange& c) {
  const Time now = clock();
  std::lock_guard lock(mu_);
  return applyPlayerNexusChange(access_, c, now);
}

void PlayerNexusService::acceptKey(const std::string& apiKey) {
  change({.kind = PlayerNexusChange::Kind::Key, .apiKey = apiKey});
}

bool PlayerNexusService::authorize(int64_t projectID, int64_t fileID, const NexusDownloadAuthorization& authorization) {
  return change({.kind = PlayerNexusChange::Kind::Authorization,
                 .projectID = projectID,
                 .fileID = fileID,
                 .authorization = authorization});
}

Result<std::string> PlayerNexusService::resolve(const Context& ctx, std::string_view base,
                                                const ClientArtifact& artifact) {
  // Artifacts without local Nexus delivery never need the player's key.
  if (!nexusLocalDelivery(artifact)) return resolveProviderDownloadURL(ctx, base, artifact);
  auto file = nexusLocalFile(artifact);
  if (!file) return fail(file.error());
  std::optional<PlayerNexusGrant> grant;
  {
    const Time now = clock();
    std::lock_guard lock(mu_);
    grant = playerNexusGrant(access_, *file, now);
  }
  // The error carries the file's page and ids, which tell the caller what access is needed.
  if (!grant) return fail(playerProviderAccessError({"key", file->page, file->projectID, file->fileID}));
  return requestPlayerNexusLink(ctx, nexusAPIClient(), apiBase, *file, *grant, kProgramVersion);
}

}  // namespace cv::webui
