// The nxm:// handler registration endpoint of the owner tools.
#pragma once

#include "webui/routes.h"

namespace cv::webui {

// POST /api/nexus/handler/register: makes this program the user's handler of
// Nexus Download with Manager links. 200 {"ok": true, "message": ...}, or
// 501 with the reason.
ApiResponse nexusHandlerRegister(LocalUI& ui, const ApiRequest& req);

}  // namespace cv::webui
