/*
 * Resolves a Nexus-pinned artifact to one delivery link with the player's own key, and checks a
 * newly entered key. nexusLocalFile validates the artifact's coordinates, playerNexusGrant copies
 * what a single request needs out of the shared access record, and requestPlayerNexusLink uses
 * that copy. A key takes a separate path: playerNexusKeyShape tests its form without any network
 * traffic, and confirmNexusKey asks Nexus who owns it. None of these functions changes the access
 * record.
 */
#include "provider/player_nexus.h"

#include <boost/url.hpp>

#include "core/json.h"
#include "core/text.h"
#include "provider/access_error.h"
#include "provider/evidence.h"
#include "provider/nexus_api.h"

namespace cv {

namespace {

struct NexusUser {
  int64_t userID = 0;
  std::string name;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("user_id", &NexusUser::userID), json::field("name", &NexusUser::name));
  }
};

}  // namespace

std::string playerNexusAuthorizationKey(int64_t projectID, int64_t fileID) {
  return std::to_string(projectID) + ":" + std::to_string(fileID);
}

bool nexusLocalDelivery(const ClientArtifact& artifact) {
  return equalFoldASCII(trimSpace(artifact.providerDelivery), "nexus-local");
}

Result<NexusLocalFile> nexusLocalFile(const ClientArtifact& artifact) {
  const Error invalid("the Blueprint contains invalid Nexus provider coordinates");
  auto project = parseInt64(trimSpace(artifact.providerProject), true);
  auto file = parseInt64(trimSpace(artifact.providerFile), true);
  const std::string_view page = trimSpace(artifact.providerPage);
  auto parsed = boost::urls::parse_uri_reference(page);
  // The null tests must come before the dereferences. Positive numbers alone are not enough: a
  // page naming file 34 is refused when the artifact says file 35.
  if (!project || !file || !parsed || *project <= 0 || *file <= 0 || !nexusProviderPageMatches(page, *project, *file)) {
    return fail(invalid);
  }
  boost::urls::url canonical(*parsed);
  canonical.normalize_scheme();
  return NexusLocalFile{*project, *file, std::string(canonical.buffer())};
}

std::optional<PlayerNexusGrant> playerNexusGrant(const PlayerNexusAccess& access, const NexusLocalFile& file,
                                                 const Time& now) {
  if (!access.active(now)) return std::nullopt;
  PlayerNexusGrant grant{access.apiKey, std::nullopt};
  auto it = access.authorizations.find(playerNexusAuthorizationKey(file.projectID, file.fileID));
  // A lapsed authorization is left out instead of failing the grant, so the request then goes out
  // with the key alone. An expiry equal to the current second counts as lapsed.
  if (it != access.authorizations.end() && it->second.expires > now.unixSeconds) grant.authorization = it->second;
  return grant;
}

Result<std::string> requestPlayerNexusLink(const Context& ctx, const HttpClient& client, std::string_view apiBase,
                                           const NexusLocalFile& file, const PlayerNexusGrant& grant,
                                           std::string_view launcherVersion) {
  auto links = resolveNexusDownloadLinks(ctx, client, apiBase, grant.apiKey, file.projectID, file.fileID,
                                         grant.authorization, launcherVersion);
  if (!links) {
    // The resolver knows no page, so the file's page and numbers are attached here.
    if (links.error().as<NexusAuthorizationRequired>()) {
      return fail(playerProviderAccessError({"nxm", file.page, file.projectID, file.fileID}));
    }
    return fail(links.error());
  }
  if (links->empty()) return fail("Nexus did not issue a download location");
  return links->front();
}

Result<std::string> playerNexusKeyShape(std::string_view entered) {
  std::string_view key = trimSpace(entered);
  if (key.size() < kPlayerNexusKeyMin || key.size() > kPlayerNexusKeyMax ||
      key.find_first_of(" \t\r\n") != std::string_view::npos) {
    return fail("enter a valid Nexus personal API key; it stays only in this launcher memory");
  }
  return std::string(key);
}

Result<std::string> confirmNexusKey(const Context& ctx, const HttpClient& client, std::string_view apiBase,
                                    std::string_view apiKey, std::string_view launcherVersion) {
  // Trailing slashes are dropped so that the joined path has exactly one slash before "users".
  std::string url(apiBase);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/users/validate.json";
  NexusUser user;
  if (auto got = nexusGetJSON(ctx, client, url, apiKey, launcherVersion, user); !got) return fail(got.error());
  std::string name(trimSpace(user.name));
  // Either proof is enough. A positive user ID with a blank name succeeds and returns an empty
  // string, so an empty result is not a failure.
  if (user.userID <= 0 && name.empty()) return fail("Nexus did not confirm that personal API key");
  return name;
}

}  // namespace cv
