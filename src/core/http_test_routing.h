// Test-only routing of the HTTP client's outgoing connections. Only the
// client (core/http.cpp, core/http_test_routing.cpp) and the tests include
// this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// Test-only routing of outgoing connections. Integration tests reach fake
// hosts on 127.0.0.1 under real host names (api.nexusmods.com, a provider's
// download host, ...) through two environment variables, read by every
// request of every client in this file and nowhere else:
//
//   CV_TEST_HTTP_RESOLVE   host-to-address overrides in the manner of curl's
//                          --resolve: entries "HOST:PORT:ADDRESS" or
//                          "HOST:PORT:ADDRESS:TARGET_PORT", separated by commas
//                          or blanks ("api.nexusmods.com:443:127.0.0.1:40123").
//                          A connection for HOST:PORT goes to ADDRESS (at
//                          TARGET_PORT, else PORT) instead of the resolver's
//                          answer; the URL, the Host header and the TLS name
//                          check still use HOST. An IPv6 ADDRESS is bracketed.
//   CV_TEST_HTTP_CA_FILE   a PEM file of certificate authorities trusted in
//                          place of the system's, for a test's own CA.
//
// Unset (as in every normal run) they change nothing. Only a build
// configured with CV_TEST_HTTP_ROUTING=ON reads them (the test builds); any
// other build, the released programs included, ignores them and does not
// contain their names. Clients with their own
// address vetting (the provider client) can ask `httpTestAddressOverride`
// where a host is sent. tests/support/test_tls.h sets both.
inline constexpr const char* kHttpTestResolveEnv = "CV_TEST_HTTP_RESOLVE";
inline constexpr const char* kHttpTestCAFileEnv = "CV_TEST_HTTP_CA_FILE";

struct HttpTestOverride {
  std::string host;  // lower-cased
  int port = 0;
  std::string address;  // numeric or a name, without brackets
  int targetPort = 0;
};
struct HttpTestRouting {
  std::vector<HttpTestOverride> overrides;  // malformed entries are skipped
  std::string caFile;                       // empty: the system's trust store
};
HttpTestRouting httpTestRouting();
// Where a test sends connections for host:port (host compared ignoring
// case), or nullopt.
std::optional<HttpTestOverride> httpTestAddressOverride(std::string_view host, int port);
// Whether this build reads the variables at all.
bool httpTestRoutingBuilt();

}  // namespace cv
