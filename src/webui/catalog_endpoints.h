// The read-mostly endpoints the page calls on every refresh: the release
// check, the service catalogue and the game-folder setting. Each is a thin
// handler over one function of another folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "webui/routes.h"

namespace cv::webui {

// The service path of the published release record.
inline constexpr const char* kReleasePath = "/downloads/cindervale-player/latest.json";
// How long the release check waits for the service.
inline constexpr std::chrono::seconds kReleaseDeadline{5};
// The one answer of a failed release check; the cause is not shown.
inline constexpr const char* kReleaseUnavailable = "the current Player release could not be checked";
// The answer to a blueprint path that holds no valid slug.
inline constexpr const char* kBadBlueprintSlug = "select a published mod mix from this launcher";
// The largest body the game-folder setting reads.
inline constexpr size_t kConfigBodyLimit = 4096;

struct PlayerVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  auto operator<=>(const PlayerVersion&) const = default;
};

// "major.minor.patch" after trimming, one leading "v" and anything from the
// first "-" on; each part a non-negative decimal integer ("+" allowed).
// nullopt when the text is no version.
std::optional<PlayerVersion> parsePlayerVersion(std::string_view text);
// Whether `latest` names a newer version than `current`; false when either
// does not parse.
bool newerPlayerVersion(std::string_view latest, std::string_view current);

struct PlayerReleaseStatus {
  std::string currentVersion;
  std::string latestVersion;
  bool updateAvailable = false;
  std::string downloadPage;
  static constexpr auto jsonFields() {
    using json::field;
    using R = PlayerReleaseStatus;
    return std::make_tuple(field("currentVersion", &R::currentVersion), field("latestVersion", &R::latestVersion),
                           field("updateAvailable", &R::updateAvailable), field("downloadPage", &R::downloadPage));
  }
};

ApiResponse releaseStatus(LocalUI& ui, const ApiRequest& req);
ApiResponse servers(LocalUI& ui, const ApiRequest& req);
ApiResponse blueprints(LocalUI& ui, const ApiRequest& req);
// GET /api/blueprints/<slug>
ApiResponse blueprint(LocalUI& ui, const ApiRequest& req);
ApiResponse libraryMods(LocalUI& ui, const ApiRequest& req);
ApiResponse configuration(LocalUI& ui, const ApiRequest& req);
ApiResponse saveGameLocation(LocalUI& ui, const ApiRequest& req);

}  // namespace cv::webui
