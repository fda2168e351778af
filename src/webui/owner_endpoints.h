// The owner companion's endpoints: pairing with the service, the Nexus
// metadata lookup and the catalogue import. Thin handlers over src/owner;
// the secrets they handle stay in LocalUI and never reach an answer.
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

}  // namespace cv::webui
