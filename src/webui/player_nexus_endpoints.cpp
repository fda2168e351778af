#include "webui/player_nexus_endpoints.h"

#include "provider/nexus_api.h"
#include "provider/player_nexus.h"
#include "state/config.h"

namespace cv::webui {

namespace {

ApiResponse problem(std::string_view text) {
  ApiResponse res;
  writeProblemStatus(res, 400, text);
  return res;
}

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

// The body as the one record, no other member.
template <class T>
bool decodeBody(const ApiRequest& req, T& out) {
  if (req.bodyTooLarge || req.body.size() > kPlayerNexusBodyLimit) return false;
  return json::decodeFirst(req.body, out, json::DecodeOptions{.refuseUnknown = true}).has_value();
}

}  // namespace

ApiResponse playerNexusKey(LocalUI& ui, const ApiRequest& req) {
  KeyRequest body;
  if (!decodeBody(req, body)) return problem("enter a Nexus personal API key");
  auto key = playerNexusKeyShape(body.apiKey);
  if (!key) return problem(key.error().message());
  auto account = confirmNexusKey(req.context, nexusAPIClient(), ui.playerNexus.apiBase, *key, kProgramVersion);
  if (!account) return problem(account.error().message());
  ui.playerNexus.acceptKey(*key);
  ApiResponse res;
  writeJSON(res, KeyAnswer{true, *account, kPlayerNexusKeyHours});
  return res;
}

ApiResponse playerNexusNXM(LocalUI& ui, const ApiRequest& req) {
  LinkRequest body;
  if (!decodeBody(req, body)) return problem("paste the one-time Nexus Download with Manager link");
  OperationStatus waiting = ui.operation.current();
  if (waiting.state != OperationState::AuthorizationRequired || waiting.authorizationKind != "nxm" ||
      waiting.authorizationMod <= 0 || waiting.authorizationFile <= 0) {
    return problem("no Nexus file is currently waiting for website authorization");
  }
  auto authorization = parseNXMDownloadAuthorization(body.nxmUrl, waiting.authorizationMod, waiting.authorizationFile,
                                                     ui.playerNexus.clock());
  if (!authorization) return problem(authorization.error().message());
  if (!ui.playerNexus.authorize(waiting.authorizationMod, waiting.authorizationFile, *authorization)) {
    return problem("the local Nexus access session expired; add the API key again");
  }
  ApiResponse res;
  writeJSON(res, LinkAnswer{true, std::to_string(waiting.authorizationMod), std::to_string(waiting.authorizationFile)});
  return res;
}

}  // namespace cv::webui
