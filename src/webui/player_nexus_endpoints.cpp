/*
 * Takes the player's Nexus API key and one-time download link and hands both to ui.playerNexus.
 * The key is confirmed with Nexus before it is accepted. The link is taken only while the current
 * operation waits for an nxm authorization, and it is parsed against the project and file which
 * that operation names. If the access session has expired by then, the page is told to add the key
 * again.
 */
#include "webui/player_nexus_endpoints.h"

#include "provider/nexus_api.h"
#include "provider/player_nexus.h"
#include "state/config.h"

namespace cv::webui {

namespace {

struct KeyRequest {
  std::string apiKey;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("apiKey", &KeyRequest::apiKey)); }
};

struct KeyAnswer {
  bool ready = true;
  std::string account;
  int64_t expiresInHours = kPlayerNexusKeyHours;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("ready", &KeyAnswer::ready), json::field("account", &KeyAnswer::account),
                           json::field("expiresInHours", &KeyAnswer::expiresInHours));
  }
};

struct LinkRequest {
  std::string nxmUrl;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("nxmUrl", &LinkRequest::nxmUrl)); }
};

struct LinkAnswer {
  bool ready = true;
  std::string projectId;
  std::string fileId;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("ready", &LinkAnswer::ready), json::field("projectId", &LinkAnswer::projectId),
                           json::field("fileId", &LinkAnswer::fileId));
  }
};

}  // namespace

// The shape check comes first, so a malformed key is refused without a network call. From there on
// the value the check returned is used, not the raw text.
ApiResponse playerNexusKey(LocalUI& ui, const ApiRequest& req) {
  auto body = bodyRecord<KeyRequest>(req, {.refuseUnknown = true});
  if (!body) return problem(400, "enter a Nexus personal API key");
  auto key = playerNexusKeyShape(body->apiKey);
  if (!key) return problem(400, key.error().message());
  auto account = confirmNexusKey(req.context, nexusAPIClient(), ui.playerNexus.apiBase, *key, kProgramVersion);
  if (!account) return problem(400, account.error().message());
  ui.playerNexus.acceptKey(*key);
  return jsonAnswer(KeyAnswer{true, *account, kPlayerNexusKeyHours});
}

ApiResponse playerNexusNXM(LocalUI& ui, const ApiRequest& req) {
  auto body = bodyRecord<LinkRequest>(req, {.refuseUnknown = true});
  if (!body) return problem(400, "paste the one-time Nexus Download with Manager link");
  // One copy of the status serves every later step, so the file checked, authorized and reported
  // is the same even if the operation moves on meanwhile.
  OperationStatus waiting = ui.operation.current();
  if (waiting.state != OperationState::AuthorizationRequired || waiting.authorizationKind != "nxm" ||
      waiting.authorizationMod <= 0 || waiting.authorizationFile <= 0) {
    return problem(400, "no Nexus file is currently waiting for website authorization");
  }
  auto authorization = parseNXMDownloadAuthorization(body->nxmUrl, waiting.authorizationMod, waiting.authorizationFile,
                                                     ui.playerNexus.clock());
  if (!authorization) return problem(400, authorization.error().message());
  if (!ui.playerNexus.authorize(waiting.authorizationMod, waiting.authorizationFile, *authorization)) {
    return problem(400, "the local Nexus access session expired; add the API key again");
  }
  // The IDs leave as decimal strings, so file 42 is sent as "42".
  return jsonAnswer(
      LinkAnswer{true, std::to_string(waiting.authorizationMod), std::to_string(waiting.authorizationFile)});
}

}  // namespace cv::webui
