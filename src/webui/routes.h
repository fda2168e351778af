// The local API: the request guard, the route table and the answer writers.
// Handlers take the launcher state and the decoded request and return an
// answer; every request is first admitted from its header (`admit`, the
// guard and the route table), then run (`run`).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "launcher/local_ui.h"

namespace cv::webui {

inline constexpr const char* kActionHeader = "X-Cindervale-Action";

struct ApiRequest {
  std::string method;
  std::string path;      // decoded from the request target
  std::string rawQuery;  // as sent, without "?"
  HttpHeaders headers;
  std::string body;
  // The body was longer than the route's limit; reading stopped at the limit
  // and nothing of it was kept.
  bool bodyTooLarge = false;
  // Ends when the request's connection goes away or the server stops: the
  // context of the service calls made for this request.
  Context context = Context::background();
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
ApiResponse jsonAnswer(const T& value, int status = 200) {
  ApiResponse res;
  res.status = status;
  res.headers.set("Content-Type", "application/json");
  res.body = json::encode(value) + "\n";
  return res;
}
// {"error": "<text>"} with the status.
ApiResponse problem(int status, std::string_view error);
// The value as JSON, or its error's text with 400.
template <class T>
ApiResponse answer(const Result<T>& r) {
  return r ? jsonAnswer(*r) : problem(400, r.error().message());
}
// The body as one JSON record; "http: request body too large" when it went
// past the route's limit.
template <class T>
Result<T> bodyRecord(const ApiRequest& req, json::DecodeOptions options = {}) {
  if (req.bodyTooLarge) return fail("http: request body too large");
  T out{};
  if (auto st = json::decodeFirst(req.body, out, options); !st) return fail(st.error());
  return out;
}

// The answer to a cancel request: whether there was work to stop.
struct CancelAnswer {
  bool cancelled = false;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("cancelled", &CancelAnswer::cancelled)); }
};

// The path with "." and ".." resolved and doubled slashes removed, "/" first,
// a trailing slash kept.
std::string cleanPath(std::string_view path);

using RouteHandler = std::function<ApiResponse(LocalUI&, const ApiRequest&)>;
// A refusal a route can give from the request's header alone, before its
// body is read; nullopt lets the request through.
using RouteScreen = std::optional<ApiResponse> (*)(LocalUI&, const ApiRequest&);

struct Route {
  std::string pattern;  // exact, or a subtree when it ends in "/"
  std::string method;   // empty: any method
  std::string action;   // the action header a state-changing route needs
  RouteHandler handler;
  // The largest body the route reads; 0 when it reads none. A longer body is
  // not read past the limit; the handler gets `bodyTooLarge` and answers in
  // its own words.
  size_t bodyLimit = 0;
  // The handler answers from memory without waiting, so the server runs it
  // on its event loop instead of its pool of handler threads.
  bool quick = false;
  RouteScreen screen = nullptr;

  bool readsBody() const { return bodyLimit > 0; }
};

// A route that reads no body ignores what comes with the request: the
// server discards at most this much of it to keep the connection open, and
// closes the connection after the answer when more follows.
inline constexpr size_t kIgnoredBodyDiscard = 256 << 10;

// Whether the request's header announces a body: a Transfer-Encoding, or a
// Content-Length other than 0.
bool announcesBody(const ApiRequest& req);
// Whether every Content-Encoding value of the request is "identity" (or
// there is none).
bool identityEncoded(const ApiRequest& req);

// The routes of the local server.
const std::vector<Route>& routeTable();

// What the request's header decides: an answer when the guard, the route
// table, the method, the action header, the body's encoding or the route's
// screen refuses it or sends it elsewhere; otherwise the route to run.
struct Admission {
  std::optional<ApiResponse> answer;
  const Route* route = nullptr;
};
// The first step of every request, from its header alone.
Admission admit(LocalUI& ui, const ApiRequest& req);
// The second step: the admitted route's handler on the request (whose body,
// when the route reads one, has been read).
ApiResponse run(LocalUI& ui, const Route& route, const ApiRequest& req);

// The longest Location a redirect gives; a clean path that would need a
// longer one is answered 404.
inline constexpr size_t kLocationLimit = 8 << 10;

}  // namespace cv::webui
