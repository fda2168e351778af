// The local API: the request guard, the route table and the answer writers.
// Handlers take the launcher state and the decoded request and return an
// answer; one place (`dispatch`) runs the guard before every handler.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "webui/local_ui.h"

namespace cv::webui {

inline constexpr const char* kActionHeader = "X-Cindervale-Action";

struct ApiRequest {
  std::string method;
  std::string path;      // decoded from the request target
  std::string rawQuery;  // as sent, without "?"
  HttpHeaders headers;
  std::string body;
  // The body was longer than the route's limit and was not kept.
  bool bodyTooLarge = false;
};

struct ApiResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
};

// Whether the Host value names this machine's loopback interface.
bool loopbackHost(std::string_view host);

// A JSON answer: the encoding of `value` and one line break.
template <class T>
void writeJSON(ApiResponse& res, const T& value) {
  res.headers.set("Content-Type", "application/json");
  res.body = json::encode(value) + "\n";
}
// {"error": "<text>"} with the status.
void writeProblemStatus(ApiResponse& res, int status, std::string_view error);
// True when the request's action header is exactly `action`; otherwise
// answers 403 and returns false.
bool requireAction(ApiResponse& res, const ApiRequest& req, std::string_view action);

// The path with "." and ".." resolved and doubled slashes removed, "/" first,
// a trailing slash kept.
std::string cleanPath(std::string_view path);

using RouteHandler = std::function<ApiResponse(LocalUI&, const ApiRequest&)>;

struct Route {
  std::string pattern;  // exact, or a subtree when it ends in "/"
  std::string method;   // empty: any method
  std::string action;   // the action header a state-changing route needs
  bool readsBody = false;
  RouteHandler handler;
  // The largest body the route reads (0: kDefaultBodyLimit). A longer body
  // reaches a route with its own limit as `bodyTooLarge`, so it can answer in
  // its own words; other routes answer 413 with an empty body.
  size_t bodyLimit = 0;
};

inline constexpr size_t kDefaultBodyLimit = 1 << 20;
// The most the server reads of any body: the largest route limit.
size_t largestBodyLimit();

// The routes of the local server.
const std::vector<Route>& routeTable();

// The answer to `req`, or nullopt when the matched route needs the body and
// `req.body` was not read yet (`bodyRead` false): the caller reads it and
// dispatches again. The guard, the method and the action header are tested
// before that.
std::optional<ApiResponse> dispatch(LocalUI& ui, const ApiRequest& req, bool bodyRead);

}  // namespace cv::webui
