// The test-only routing of core/http_test_routing.h. Only builds configured
// with CV_TEST_HTTP_ROUTING=ON (the sanitizer builds that run the tests)
// compile the reading of the variables; every other build, the released
// programs included, gets the empty routing and does not even carry the
// variables' names.
#include "core/http_test_routing.h"

#if CV_TEST_HTTP_ROUTING

#include "core/text.h"
#include "platform/env.h"

namespace cv {

namespace {

// The length limit applies besides the range, so a six-character text such as "000443" is refused
// whatever number it spells.
std::optional<int> parsePort(std::string_view text) {
  auto v = parseInt64(text);
  if (text.size() > 5 || !v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

// "HOST:PORT:ADDRESS[:TARGET_PORT]" with ADDRESS bracketed when IPv6.
std::optional<HttpTestOverride> parseOverride(std::string_view entry) {
  auto first = entry.find(':');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  auto second = entry.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  HttpTestOverride o;
  o.host = toLowerASCII(entry.substr(0, first));
  auto port = parsePort(entry.substr(first + 1, second - first - 1));
  if (!port) return std::nullopt;
  o.port = *port;
  std::string_view rest = entry.substr(second + 1);
  std::string_view target;
  // An IPv6 address holds colons of its own, so the closing bracket ends it instead of the next
  // colon: "[::1]:8443" gives the address "::1" and the target "8443". Only a colon may follow the
  // bracket.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    o.address = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      target = rest.substr(1);
    }
  } else {
    // Without a colon, find returns npos and substr(0, npos) takes the whole rest as the address.
    auto colon = rest.find(':');
    o.address = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) target = rest.substr(colon + 1);
  }
  if (o.address.empty()) return std::nullopt;
  o.targetPort = o.port;
  if (!target.empty()) {
    auto t = parsePort(target);
    if (!t) return std::nullopt;
    o.targetPort = *t;
  }
  return o;
}

}  // namespace

// The environment is read anew on each call, so a variable changed between two calls takes effect
// at the next.
HttpTestRouting httpTestRouting() {
  HttpTestRouting out;
  std::string list = platform::getEnvOr(kHttpTestResolveEnv);
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(", \t\n", i);
    if (end == std::string::npos) end = list.size();
    // Two separators in a row, as in ", ", make an empty piece, which is skipped.
    if (end > i) {
      if (auto o = parseOverride(std::string_view(list).substr(i, end - i))) out.overrides.push_back(std::move(*o));
    }
    i = end + 1;
  }
  out.caFile = platform::getEnvOr(kHttpTestCAFileEnv);
  return out;
}

std::optional<HttpTestOverride> httpTestAddressOverride(std::string_view host, int port) {
  // The loop's range keeps the temporary routing alive until it ends, and the match is returned as
  // a copy. With duplicate entries the first one wins.
  for (auto& o : httpTestRouting().overrides) {
    if (o.port == port && equalFoldASCII(o.host, host)) return o;
  }
  return std::nullopt;
}

bool httpTestRoutingBuilt() { return true; }

}  // namespace cv

#else

namespace cv {

HttpTestRouting httpTestRouting() { return {}; }
std::optional<HttpTestOverride> httpTestAddressOverride(std::string_view, int) { return std::nullopt; }
bool httpTestRoutingBuilt() { return false; }

}  // namespace cv

#endif
