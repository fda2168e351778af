// The test-only host-to-address routing of the HTTP client, and the TLS
// fake hosts that rely on it.
#include <gtest/gtest.h>

#include "core/http.h"
#include "core/http_test_routing.h"
#include "support/scoped_env.h"
#include "support/test_tls.h"

namespace cv {
namespace {

using test::ScopedEnv;
using test::TestCertificateAuthority;
using test::TlsFakeHost;

// Appends the reply to the caller's string, which is not cleared first. The 20 second limit turns
// a connection that hangs into a failed test.
Result<HttpResponse> get(const HttpClient& c, const std::string& url, std::string& body) {
  HttpRequest req;
  req.url = url;
  HttpSink sink;
  sink.onData = [&](std::string_view d) -> Status {
    body.append(d);
    return {};
  };
  return c.send(Context::background().withTimeout(std::chrono::seconds(20)), req, sink);
}

TEST(HttpTestRouting, ParsesEntriesAndSkipsMalformedOnes) {
  // This has to come first: in a build without the routing the variables are ignored, and the
  // failures below would say nothing of the cause.
  ASSERT_TRUE(httpTestRoutingBuilt()) << "this test build ignores the routing; configure it with "
                                         "-DCV_TEST_HTTP_ROUTING=ON";
  ScopedEnv env;
  // Seven entries, separated by commas, blanks or a tab. The last four are malformed: no port, a
  // port that is not a number, a target port above 65535 and an empty host. That leaves three, so
  // one bad entry does not spoil the others.
  env.set(kHttpTestResolveEnv,
          "API.Example.com:443:127.0.0.1:40123, cdn.example.com:443:127.0.0.2\tv6.example.com:8443:[::1]:9000,"
          "bad-no-port,bad.example.com:x:127.0.0.1,bad2.example.com:443:127.0.0.1:99999,:443:127.0.0.1");
  env.set(kHttpTestCAFileEnv, "/tmp/ca.pem");
  auto routing = httpTestRouting();
  ASSERT_EQ(routing.overrides.size(), 3u);
  EXPECT_EQ(routing.caFile, "/tmp/ca.pem");

  // Host names match without regard to case on both sides: the entry is written API.Example.com.
  auto api = httpTestAddressOverride("api.EXAMPLE.com", 443);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->address, "127.0.0.1");
  EXPECT_EQ(api->targetPort, 40123);
  auto cdn = httpTestAddressOverride("cdn.example.com", 443);
  ASSERT_TRUE(cdn);
  EXPECT_EQ(cdn->targetPort, 443);  // no target port: the same port
  auto v6 = httpTestAddressOverride("v6.example.com", 8443);
  ASSERT_TRUE(v6);
  // The brackets only keep the colons of an IPv6 address apart from the port; they are not part of
  // the address.
  EXPECT_EQ(v6->address, "::1");
  EXPECT_EQ(v6->targetPort, 9000);
  // The port belongs to the key, so the right host on another port is not routed.
  EXPECT_FALSE(httpTestAddressOverride("api.example.com", 80));
  EXPECT_FALSE(httpTestAddressOverride("bad.example.com", 443));

  env.unset(kHttpTestResolveEnv);
  env.unset(kHttpTestCAFileEnv);
  // The environment is read again on this call; the three entries seen above are not remembered.
  EXPECT_TRUE(httpTestRouting().overrides.empty());
  EXPECT_TRUE(httpTestRouting().caFile.empty());
}

TEST(HttpTestRouting, ReachesATlsFakeHostUnderItsRealNameOnlyWithTheTestCA) {
  TestCertificateAuthority ca;
  TlsFakeHost host(ca, {"api.nexusmods.com", "files.example.net"});
  host.reply("/v1/ping", 200, R"({"pong":true})");
  // Built before the environment is set, so the requests below can only succeed if the routing and
  // the CA are looked up later than construction.
  HttpClient client;

  {
    ScopedEnv env;
    test::applyTestTlsEnv(env, ca, {&host});
    for (const std::string& origin : {host.origin(0), host.origin(1)}) {
      std::string body;
      auto r = get(client, origin + "/v1/ping", body);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(body, R"({"pong":true})");
    }
    auto seen = host.requests();
    // Both names lead to the same fake host, so it sees one request for each origin.
    ASSERT_EQ(seen.size(), 2u);
    // The Host header names the real host, not the address.
    EXPECT_EQ(seen[0].headers.find("Host")->second, "api.nexusmods.com");
  }

  // Without the CA the certificate is not trusted; without the override the
  // name does not reach the fake host at all.
  {
    ScopedEnv env;
    // Only the address override is set. The connection therefore reaches the fake host, and the
    // certificate check is what fails.
    env.set(kHttpTestResolveEnv, host.overrides()[0]);
    env.unset(kHttpTestCAFileEnv);
    std::string body;
    auto r = get(client, host.origin() + "/v1/ping", body);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  }
}

TEST(HttpTestRouting, CertificatesOfAnotherAuthorityOrNameAreRefused) {
  TestCertificateAuthority ca;
  TestCertificateAuthority stranger("Somebody Else");
  // Each host gets one half right: foreign has the expected name from an untrusted issuer,
  // misnamed has the trusted issuer but another name. Both halves are needed.
  TlsFakeHost foreign(stranger.issue({"api.nexusmods.com"}), {"api.nexusmods.com"});
  TlsFakeHost misnamed(ca.issue({"other.example.com"}), {"api.nexusmods.com"});
  foreign.reply("/", 200, "{}");
  misnamed.reply("/", 200, "{}");
  HttpClient client;
  for (const TlsFakeHost* host : {&foreign, &misnamed}) {
    ScopedEnv env;
    test::applyTestTlsEnv(env, ca, {host});
    std::string body;
    auto r = get(client, host->origin() + "/", body);
    EXPECT_FALSE(r);
    // The refusal comes during the TLS handshake, before the request could be sent.
    EXPECT_EQ(host->requests().size(), 0u);
  }
}

}  // namespace
}  // namespace cv
