// The owner companion's endpoints: pairing with the service, the Nexus
// metadata lookup, the catalogue import, the archive transfer and the nxm://
// handler registration. Thin handlers over src/owner; the secrets they handle
// stay in the owner session and never reach an answer.
#pragma once

#include "webui/routes.h"

namespace cv::webui {

// POST /api/owner-pair/start
ApiResponse ownerPairStart(LocalUI& ui, const ApiRequest& req);
// GET /api/owner-pair/status
ApiResponse ownerPairStatus(LocalUI& ui, const ApiRequest& req);
// POST /api/nexus/lookup
ApiResponse nexusLookup(LocalUI& ui, const ApiRequest& req);
// POST /api/nexus/import-direct
ApiResponse nexusImportDirect(LocalUI& ui, const ApiRequest& req);
// The import's refusal from the header: 401 without an approved, unexpired
// pairing, before any of the selection is read.
std::optional<ApiResponse> nexusImportScreen(LocalUI& ui, const ApiRequest& req);

inline constexpr size_t kNexusArchiveRequestLimit = 16384;
// POST /api/nexus/archive/start
ApiResponse nexusArchiveStart(LocalUI& ui, const ApiRequest& req);
// GET /api/nexus/archive/status
ApiResponse nexusArchiveStatus(LocalUI& ui, const ApiRequest& req);
// POST /api/nexus/archive/cancel
ApiResponse nexusArchiveCancel(LocalUI& ui, const ApiRequest& req);
// POST /api/nexus/nxm: an nxm:// link handed over by the nxm command
// resumes the owner's archive transfer.
ApiResponse nexusNXMReceive(LocalUI& ui, const ApiRequest& req);
// POST /api/nexus/handler/register: makes this program the user's handler of
// Nexus Download with Manager links. 200 {"ok": true, "message": ...}, or
// 501 with the reason.
ApiResponse nexusHandlerRegister(LocalUI& ui, const ApiRequest& req);

}  // namespace cv::webui
