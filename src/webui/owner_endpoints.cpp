/*
 * Handles the owner's requests by checking the input, calling the owner code and putting its
 * results into JSON answers, with ui.ownerSession as the state shared between requests. A pairing
 * is started, then polled until it is approved with an access token, which the catalogue import
 * needs. A successful import may leave an archive permit in the session, and the nxm handoff takes
 * its project and file from there. Handlers work on copies of the pairing, so later writes pass
 * the pairID they were read under.
 */
#include "webui/owner_endpoints.h"

#include "core/text.h"
#include "owner/nexus_import.h"
#include "owner/nexus_lookup.h"
#include "owner/nxm_handler.h"
#include "owner/pairing.h"
#include "provider/nexus_api.h"
#include "state/config.h"

namespace cv::webui {

ApiResponse ownerPairStart(LocalUI& ui, const ApiRequest& req) {
  auto pairing = owner::beginOwnerPairing(req.context, ui.api);
  if (!pairing) return problem(502, pairing.error().message());
  ui.ownerSession.startPairing(*pairing);
  return jsonAnswer(owner::publicOwnerPair(*pairing));
}

// Works from a copy of the pairing: none held answers with an empty record, an expired one with
// 410, an approved one with its token straight from the session. The remaining states cost a call
// to the service, whose result is stored under the pairID read at the start, so a pairing begun
// during the call is not overwritten.
ApiResponse ownerPairStatus(LocalUI& ui, const ApiRequest& req) {
  owner::OwnerPairingState held = ui.ownerSession.pairing();
  if (held.state == owner::PairingState::None) return jsonAnswer(owner::publicOwnerPair({}));
  if (held.expiresAt < Time::now()) {
    // Only this pairing ends; one started meanwhile stays.
    ui.ownerSession.storePairingIf(held.pairID, {});
    return problem(410, owner::kOwnerPairingExpired);
  }
  if (held.state == owner::PairingState::Approved && !held.accessToken.empty())
    return jsonAnswer(owner::publicOwnerPair(held));
  auto next = owner::pollOwnerPairing(req.context, ui.api, held);
  if (!next) return problem(502, next.error().message());
  ui.ownerSession.storePairingIf(held.pairID, *next);
  return jsonAnswer(owner::publicOwnerPair(*next));
}

ApiResponse nexusLookup(LocalUI& ui, const ApiRequest& req) {
  auto body = bodyRecord<owner::NexusLookupRequest>(req, {.refuseUnknown = true});
  if (!body) return problem(400, "invalid Nexus lookup request: " + body.error().message());
  auto response = owner::lookupNexus(req.context, nexusAPIClient(), kNexusAPIBase, kProgramVersion, *body);
  if (!response) return problem(400, response.error().message());
  // Reached only when the lookup succeeded, so a key that failed is not remembered here.
  ui.ownerSession.rememberCredentials(std::string(trimSpace(body->apiKey)), *response);
  return jsonAnswer(*response);
}

namespace {

// Approval, a token and an unexpired time are all needed. The expiry instant itself still counts
// as valid, matching the strict comparison in ownerPairStatus.
bool importPaired(const owner::OwnerPairingState& pairing) {
  return pairing.state == owner::PairingState::Approved && !pairing.accessToken.empty() &&
         pairing.expiresAt >= Time::now();
}

ApiResponse importUnpaired() {
  return problem(401, "connect and approve this companion before sending a Nexus selection");
}

}  // namespace

std::optional<ApiResponse> nexusImportScreen(LocalUI& ui, const ApiRequest&) {
  if (!importPaired(ui.ownerSession.pairing())) return importUnpaired();
  return std::nullopt;
}

ApiResponse nexusImportDirect(LocalUI& ui, const ApiRequest& req) {
  // Checked again: the pairing may have ended while the body arrived.
  owner::OwnerPairingState pairing = ui.ownerSession.pairing();
  if (!importPaired(pairing)) return importUnpaired();
  // run empties an oversized body and sets this flag, so the test has to come before the parse,
  // which would otherwise report the body as empty with 400.
  if (req.bodyTooLarge) return problem(413, "Nexus metadata selection exceeds the 8 MiB safety limit");
  // A body of zero or one byte fails without being parsed; the shortest text that reaches the
  // parser has two, such as {}.
  auto selection = req.body.size() > 1 ? json::parseWhole(req.body) : Result<json::Value>(fail("empty"));
  if (!selection) return problem(400, "Nexus metadata selection is empty or invalid");
  if (owner::containsCredentialField(*selection)) {
    return problem(400, "Cindervale rejected metadata that may contain a credential");
  }
  auto reply = owner::sendNexusImport(req.context, ui.api, pairing.accessToken, req.body);
  if (!reply) return problem(502, reply.error().message());
  // The service refused the token, so the pairing is dropped if it is still the one held, and
  // further imports need a new pairing. The service's own status and body still go to the page.
  if (reply->status == 401 || reply->status == 403) ui.ownerSession.storePairingIf(pairing.pairID, {});
  std::string body = reply->body;
  if (reply->status == 200) {
    // An archive capability becomes the transfer's permit; the page gets it
    // without its ticket.
    auto relayed = ui.ownerSession.capturePermit(body);
    if (!relayed) return problem(502, relayed.error().message());
    body = std::move(*relayed);
  }
  ApiResponse res;
  res.status = reply->status;
  res.headers.set("Content-Type", "application/json");
  res.body = std::move(body);
  return res;
}

namespace {

struct NexusArchiveStartRequest {
  int64_t projectId = 0;
  int64_t fileId = 0;
  std::string nxmUrl;
  static constexpr auto jsonFields() {
    using json::field;
    using R = NexusArchiveStartRequest;
    return std::make_tuple(field("projectId", &R::projectId), field("fileId", &R::fileId), field("nxmUrl", &R::nxmUrl));
  }
};

struct NXMHandoffRequest {
  std::string url;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("url", &NXMHandoffRequest::url)); }
};

struct RegisteredAnswer {
  bool ok = true;
  std::string message;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("ok", &RegisteredAnswer::ok),
                           json::field("message", &RegisteredAnswer::message));
  }
};

// A failure to begin a transfer answers 409, for both the start request and the nxm handoff.
ApiResponse startedOrRefused(const Result<owner::NexusArchiveStatus>& started) {
  if (!started) return problem(409, started.error().message());
  return jsonAnswer(*started);
}

}  // namespace

ApiResponse nexusArchiveStart(LocalUI& ui, const ApiRequest& req) {
  auto body = bodyRecord<NexusArchiveStartRequest>(req, {.refuseUnknown = true});
  if (!body) return problem(400, "invalid Nexus archive request: " + body.error().message());
  return startedOrRefused(ui.beginNexusArchive(body->projectId, body->fileId, body->nxmUrl));
}

ApiResponse nexusArchiveStatus(LocalUI& ui, const ApiRequest&) { return jsonAnswer(ui.ownerSession.archiveStatus()); }

ApiResponse nexusArchiveCancel(LocalUI& ui, const ApiRequest&) {
  return jsonAnswer(CancelAnswer{ui.ownerSession.cancelTransfer()});
}

ApiResponse nexusNXMReceive(LocalUI& ui, const ApiRequest& req) {
  auto body = bodyRecord<NXMHandoffRequest>(req, {.refuseUnknown = true});
  if (!body) return problem(400, "invalid NXM handoff request");
  // Project and file come from the permit, not from the request, which supplies only the link. An
  // ID of zero or less means no usable permit is held.
  const owner::NexusArchivePermit permit = ui.ownerSession.archivePermit();
  if (permit.projectID <= 0 || permit.fileID <= 0) {
    return problem(409, "inspect and index the exact Nexus file before using Download with Manager");
  }
  return startedOrRefused(ui.beginNexusArchive(permit.projectID, permit.fileID, body->url));
}

ApiResponse nexusHandlerRegister(LocalUI&, const ApiRequest&) {
  auto registered = owner::registerNXMProtocolHandler();
  if (!registered) return problem(501, registered.error().message());
  return jsonAnswer(RegisteredAnswer{true, *registered});
}

}  // namespace cv::webui
