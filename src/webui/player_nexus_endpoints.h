// The player's own Nexus access: the API key and the one-time website
// authorization the page collects when a preparation stops for them.
#pragma once

#include "webui/routes.h"

namespace cv::webui {

inline constexpr size_t kPlayerNexusBodyLimit = 4096;

// POST /api/player/nexus/key {"apiKey": ...}: checks the key with Nexus and
// keeps it in memory for 8 hours.
ApiResponse playerNexusKey(LocalUI& ui, const ApiRequest& req);
// POST /api/player/nexus/nxm {"nxmUrl": ...}: keeps the link's one-time
// authorization for the file the waiting operation asked for.
ApiResponse playerNexusNXM(LocalUI& ui, const ApiRequest& req);

}  // namespace cv::webui
