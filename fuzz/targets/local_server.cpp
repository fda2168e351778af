// The local server's front door: the Host guard, the path cleaning and the
// route dispatch that runs them before any handler. The input is a method,
// a Host value, a path and an action header, separated by NUL bytes.
// Properties: a Host that is not this machine's loopback is refused before
// anything else; an accepted Host is a plain loopback name or address; a
// cleaned path is rooted, has no empty, "." or ".." element and cleans to
// itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "launcher/local_ui.h"
#include "webui/routes.h"

namespace {

using namespace cv;
using namespace cv::webui;

bool hasElement(std::string_view path, std::string_view element) {
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // The last element may be empty: the trailing slash of a subtree.
    if (path.substr(i, j - i) == element && !(element.empty() && j == path.size())) return true;
    i = j + 1;
  }
  return false;
}

LocalUI& ui() {
  // No handler that reaches the network or the game runs below; the origin
  // is a closed port all the same.
  static LocalUI instance((fuzz::scratchRoot() / "data").string(), "http://127.0.0.1:1", [] {});
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [method, rest1] = fuzz::splitAtNul(in);
  auto [host, rest2] = fuzz::splitAtNul(rest1);
  auto [path, action] = fuzz::splitAtNul(rest2);

  const bool loopback = loopbackHost(host);
  if (loopback) {
    // The name before any port: a bracketed address, or the text before a
    // single colon. The port itself is not the guard's business.
    std::string_view name = host;
    if (name.starts_with('[')) {
      name = name.substr(0, name.find(']') + 1);
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
      name = name.substr(0, name.find(':'));
    }
    for (char c : name) {
      FUZZ_CHECK(std::string_view("0123456789abcdefABCDEFlLoOcChHsStT.:[]").find(c) != std::string_view::npos);
    }
  }

  const std::string clean = cleanPath(path);
  FUZZ_CHECK(clean.starts_with("/"));
  FUZZ_CHECK(cleanPath(clean) == clean);
  FUZZ_CHECK(!hasElement(clean, ".") && !hasElement(clean, "..") && (clean == "/" || !hasElement(clean, "")));

  ApiRequest req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.headers.add("Host", std::string(host));
  if (!action.empty()) req.headers.add(kActionHeader, std::string(action));
  if (!loopback) {
    auto admitted = admit(ui(), req);
    FUZZ_CHECK(admitted.answer && admitted.answer->status == 403);
    FUZZ_CHECK(admitted.answer->body == "Cindervale Player accepts only local browser requests.\n");
    return 0;
  }
  // Accepted requests: only the read-only pages and the operation record;
  // the routes that change something or scan the disk are left to the tests.
  if (req.method != "GET" || clean == "/api/status" || clean.starts_with("/api/status/")) return 0;
  auto admitted = admit(ui(), req);
  FUZZ_CHECK(admitted.answer || admitted.route);
  auto res = admitted.answer ? std::move(admitted.answer) : std::optional(run(ui(), *admitted.route, req));
  FUZZ_CHECK(res->status != 403);
  if (res->status == 301) FUZZ_CHECK(res->headers.get("Location")->size() <= kLocationLimit);
  if (clean.starts_with("/api/")) FUZZ_CHECK(res->headers.get("Cache-Control") == "no-store");
  FUZZ_CHECK(res->headers.get("X-Frame-Options") == "DENY");
  return 0;
}
