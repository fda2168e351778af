#include "webui/owner_endpoints.h"

#include "core/text.h"
#include "owner/nexus_import.h"
#include "owner/nexus_lookup.h"
#include "owner/pairing.h"
#include "provider/nexus_api.h"
#include "state/config.h"

namespace cv::webui {

namespace {

ApiResponse problem(int status, std::string_view text) {
  ApiResponse res;
  writeProblemStatus(res, status, text);
  return res;
}

template <class T>
ApiResponse answer(const T& value) {
  ApiResponse res;
  writeJSON(res, value);
  return res;
}

}  // namespace

ApiResponse ownerPairStart(LocalUI& ui, const ApiRequest&) {
  auto pairing = owner::beginOwnerPairing(ui.requestContext(), ui.api);
  if (!pairing) return problem(502, pairing.error().message());
  ui.setOwnerPairing(*pairing);
  return answer(owner::publicOwnerPair(*pairing));
}

ApiResponse ownerPairStatus(LocalUI& ui, const ApiRequest&) {
  owner::OwnerPairingState held = ui.ownerPairing();
  if (held.state.empty()) return answer(owner::publicOwnerPair({}));
  if (held.expiresAt < Time::now()) {
    // Only this pairing ends; one started meanwhile stays.
    ui.storeOwnerPairingIf(held.pairID, {});
    return problem(410, owner::kOwnerPairingExpired);
  }
  if (held.state == "approved" && !held.accessToken.empty()) return answer(owner::publicOwnerPair(held));
  auto next = owner::pollOwnerPairing(ui.requestContext(), ui.api, held);
  if (!next) return problem(502, next.error().message());
  ui.storeOwnerPairingIf(held.pairID, *next);
  return answer(owner::publicOwnerPair(*next));
}

ApiResponse nexusLookup(LocalUI& ui, const ApiRequest& req) {
  owner::NexusLookupRequest body;
  if (req.bodyTooLarge || req.body.size() > owner::kNexusLookupBodyLimit) {
    return problem(400, "invalid Nexus lookup request: http: request body too large");
  }
  if (auto st = json::decodeFirst(req.body, body, json::DecodeOptions{.refuseUnknown = true}); !st) {
    return problem(400, "invalid Nexus lookup request: " + st.error().message());
  }
  auto response = owner::lookupNexus(ui.requestContext(), nexusAPIClient(), kNexusAPIBase, kProgramVersion, body);
  if (!response) return problem(400, response.error().message());
  ui.rememberNexusCredentials(std::string(trimSpace(body.apiKey)), *response);
  return answer(*response);
}

ApiResponse nexusImportDirect(LocalUI& ui, const ApiRequest& req) {
  owner::OwnerPairingState pairing = ui.ownerPairing();
  if (pairing.state != "approved" || pairing.accessToken.empty() || pairing.expiresAt < Time::now()) {
    return problem(401, "connect and approve this companion before sending a Nexus selection");
  }
  if (req.bodyTooLarge || static_cast<int64_t>(req.body.size()) > owner::kNexusSelectionLimit) {
    return problem(413, "Nexus metadata selection exceeds the 8 MiB safety limit");
  }
  auto selection = req.body.size() > 1 ? json::parseWhole(req.body) : Result<json::Value>(fail("empty"));
  if (!selection) return problem(400, "Nexus metadata selection is empty or invalid");
  if (owner::containsCredentialField(*selection)) {
    return problem(400, "Cindervale rejected metadata that may contain a credential");
  }
  auto reply = owner::sendNexusImport(ui.requestContext(), ui.api, pairing.accessToken, req.body);
  if (!reply) return problem(502, reply.error().message());
  if (reply->status == 401 || reply->status == 403) ui.storeOwnerPairingIf(pairing.pairID, {});
  std::string body = reply->body;
  if (reply->status == 200) {
    // The archive capability's hand-off point: until an archive transfer can
    // take it up, the page gets it without its ticket and not ready.
    auto relayed = owner::withoutArchiveTicket(body);
    if (!relayed) return problem(502, relayed.error().message());
    body = std::move(*relayed);
  }
  ApiResponse res;
  res.status = reply->status;
  res.headers.set("Content-Type", "application/json");
  res.body = std::move(body);
  return res;
}

}  // namespace cv::webui
