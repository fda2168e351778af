// The player's own Nexus Mods access for mods that the service pins to a
// Nexus file with the delivery "nexus-local": the record kept in memory by
// the local interface (an API key and one-time website authorizations), the
// key check against Nexus, and the link request made with that access.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/timefmt.h"
#include "provider/nexus_download.h"
#include "service/records.h"

namespace cv {

// How long the program uses an accepted key.
inline constexpr int64_t kPlayerNexusKeyHours = 8;
inline constexpr size_t kPlayerNexusKeyMin = 32, kPlayerNexusKeyMax = 256;

// The player's access: never written to disk, logged or answered.
struct PlayerNexusAccess {
  std::string apiKey;  // trimmed; empty when there is none
  Time expiresAt;      // 8 hours after the key was accepted
  // One-time website authorizations by playerNexusAuthorizationKey.
  std::map<std::string, NexusDownloadAuthorization> authorizations;

  // A key that is there and has not expired at `now`.
  bool active(const Time& now) const { return !apiKey.empty() && !(expiresAt < now); }
};

// "<project>:<file>" in decimal.
std::string playerNexusAuthorizationKey(int64_t projectID, int64_t fileID);

// Whether the artifact is fetched from Nexus with the player's own access:
// its delivery, trimmed and in any case, is "nexus-local".
bool nexusLocalDelivery(const ClientArtifact& artifact);

// The Nexus file of a "nexus-local" artifact: both numbers above 0 and a
// page (in canonical form) that names exactly them; otherwise "the Blueprint
// contains invalid Nexus provider coordinates".
struct NexusLocalFile {
  int64_t projectID = 0;
  int64_t fileID = 0;
  std::string page;
};
Result<NexusLocalFile> nexusLocalFile(const ClientArtifact& artifact);

// What one link request uses, copied out of the access.
struct PlayerNexusGrant {
  std::string apiKey;
  std::optional<NexusDownloadAuthorization> authorization;
};

// The key and the file's authorization when the access is active at `now`
// (an authorization only while its own expiry lies ahead in whole seconds);
// nullopt without an active key.
std::optional<PlayerNexusGrant> playerNexusGrant(const PlayerNexusAccess& access, const NexusLocalFile& file,
                                                 const Time& now);

// The first delivery link of the file from the Nexus API at `apiBase`. Nexus
// refusing the key alone comes back as a PlayerProviderAccess error of kind
// "nxm"; every other error unchanged.
Result<std::string> requestPlayerNexusLink(const Context& ctx, const HttpClient& client, std::string_view apiBase,
                                           const NexusLocalFile& file, const PlayerNexusGrant& grant,
                                           std::string_view launcherVersion);

// The key as entered, trimmed, when it has 32 to 256 bytes and no blank, tab
// or line break; otherwise "enter a valid Nexus personal API key; it stays
// only in this launcher memory".
Result<std::string> playerNexusKeyShape(std::string_view entered);

// Asks Nexus who owns the key (users/validate.json) and returns the trimmed
// account name. Refused unless Nexus names a user ID above 0 or a name:
// "Nexus did not confirm that personal API key".
Result<std::string> confirmNexusKey(const Context& ctx, const HttpClient& client, std::string_view apiBase,
                                    std::string_view apiKey, std::string_view launcherVersion);

}  // namespace cv
