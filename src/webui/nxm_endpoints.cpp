#include "webui/nxm_endpoints.h"

#include "owner/nxm_handler.h"

namespace cv::webui {

namespace {

struct RegisteredAnswer {
  bool ok = true;
  std::string message;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("ok", &RegisteredAnswer::ok),
                           json::field("message", &RegisteredAnswer::message));
  }
};

}  // namespace

ApiResponse nexusHandlerRegister(LocalUI&, const ApiRequest&) {
  ApiResponse res;
  auto registered = owner::registerNXMProtocolHandler();
  if (!registered) {
    writeProblemStatus(res, 501, registered.error().message());
    return res;
  }
  writeJSON(res, RegisteredAnswer{true, *registered});
  return res;
}

}  // namespace cv::webui
