/*
 * Answers the page's catalogue, release and settings requests as JSON. Most handlers pass the
 * request's context and the service address to one fetch function and wrap its result. The release
 * check also compares version numbers, and saving the game folder is a read, change and write of
 * the configuration under the operation lock.
 */
#include "webui/catalog_endpoints.h"

#include <charconv>

#include "activation/records.h"
#include "core/text.h"
#include "service/catalog.h"
#include "state/config.h"

namespace cv::webui {

namespace {

constexpr std::string_view kBlueprintPrefix = "/api/blueprints/";

// A non-negative decimal integer with an optional leading "+".
std::optional<int64_t> parseVersionPart(std::string_view s) {
  // from_chars takes no leading "+", so it is removed here; a second one still fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end test rejects trailing text such as "3x", and `ec` reports a number too large for
  // int64_t.
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

struct GameLocationRequest {
  std::string gameDir;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("gameDir", &GameLocationRequest::gameDir)); }
};

}  // namespace

std::optional<PlayerVersion> parsePlayerVersion(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // Cut before splitting, as a suffix may hold dots: "v1.10.0-rc.1" becomes "1.10.0". A suffixed
  // version therefore equals its plain one, and neither counts as newer.
  s = s.substr(0, s.find('-'));
  int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;  // exactly three parts
    auto n = parseVersionPart(s.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return PlayerVersion{parts[0], parts[1], parts[2]};
}

bool newerPlayerVersion(std::string_view latest, std::string_view current) {
  auto l = parsePlayerVersion(latest);
  auto c = parsePlayerVersion(current);
  // Compares numbers from major to patch, so 1.10.0 is newer than 1.9.4, which a text comparison
  // would get wrong.
  return l && c && *l > *c;
}

ApiResponse releaseStatus(LocalUI& ui, const ApiRequest& req) {
  Context ctx = req.context.withTimeout(kReleaseDeadline);
  struct Record {
    std::string version;
    static constexpr auto jsonFields() { return std::make_tuple(json::field("version", &Record::version)); }
  } record;
  Status st = getJSON(ctx, endpoint(ui.api, kReleasePath), record);
  // The result is already in `st`, so ending the timed context here cannot change it.
  ctx.cancel();
  if (!st) return problem(502, kReleaseUnavailable);
  PlayerReleaseStatus out;
  out.currentVersion = kProgramVersion;
  out.latestVersion = record.version;
  // A published version that does not parse still gives a normal answer, with no update offered
  // and the text passed on as received.
  out.updateAvailable = newerPlayerVersion(record.version, kProgramVersion);
  out.downloadPage = normalizeAPI(ui.api) + "/player";
  return jsonAnswer(out);
}

ApiResponse servers(LocalUI& ui, const ApiRequest& req) { return answer(fetchServers(req.context, ui.api)); }

ApiResponse blueprints(LocalUI& ui, const ApiRequest& req) { return answer(fetchBlueprints(req.context, ui.api)); }

ApiResponse blueprint(LocalUI& ui, const ApiRequest& req) {
  std::string_view slug = req.path;
  if (slug.starts_with(kBlueprintPrefix)) slug.remove_prefix(kBlueprintPrefix.size());
  // The prefix is tested again because without it `slug` is still the whole path, which must be
  // refused whatever validSlug makes of it.
  if (!req.path.starts_with(kBlueprintPrefix) || !validSlug(slug)) return problem(400, kBadBlueprintSlug);
  return answer(fetchBlueprint(req.context, ui.api, slug));
}

ApiResponse libraryMods(LocalUI& ui, const ApiRequest& req) { return answer(fetchLibraryMods(req.context, ui.api)); }

ApiResponse configuration(LocalUI& ui, const ApiRequest&) { return answer(loadConfig(ui.root)); }

ApiResponse saveGameLocation(LocalUI& ui, const ApiRequest& req) {
  auto body = bodyRecord<GameLocationRequest>(req);
  if (!body) return problem(400, body.error().message());
  Config saved;
  Status st = ui.withOperationLock([&](const std::filesystem::path& dataDir) -> Status {
    // Loaded inside the lock so that the service address and active entry written back below are
    // the current ones, not values read before another operation changed them.
    auto config = loadConfig(dataDir);
    if (!config) return fail(config.error());
    // Runs before the save, so a refused folder leaves the stored configuration as it was.
    if (auto set = setConfiguredGameDir(*config, body->gameDir); !set) return set;
    if (auto put = saveConfig(dataDir, config->apiUrl, config->gameDir, config->active); !put) return put;
    // Moved out last, since saveConfig still reads these fields; the page is thus shown only a
    // configuration that was written.
    saved = std::move(*config);
    return {};
  });
  if (!st) return problem(400, st.error().message());
  return jsonAnswer(saved);
}

}  // namespace cv::webui
