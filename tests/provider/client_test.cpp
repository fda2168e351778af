/*
 * Checks which network addresses a provider download may reach: first the dial function alone,
 * then the redirect rule, then the HTTP client that applies both. A fake dialer answers lookups
 * from a map and logs connection attempts as address#port, so a test can compare the returned
 * error and also what was tried before it. Errors are matched with is() where a wrapper may
 * surround them, and by exact text where the wording itself is pinned.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "provider/client.h"

namespace cv {
namespace {

// A dialer over a fixed answer that records every connection attempt and
// never touches the network: addresses in `refusing` fail to connect.
struct FakeNetwork {
  // A host without an entry makes the lookup fail, while an entry with an empty list is a lookup
  // that succeeds with no addresses. Both must end in errProviderHostUnresolved.
  std::map<std::string, std::vector<std::string>> answers;
  // Compared as plain text, so an entry must be spelt the way the dial code passes it to connect.
  std::vector<std::string> refusing;
  std::vector<std::string> attempts;
  std::vector<std::string> lookups;

  // Both lambdas capture this, so the FakeNetwork must outlive the dialer and stay at the same
  // place in memory. Entries changed after this call still take effect, because the map is read at
  // lookup time.
  ProviderDialer dialer() {
    ProviderDialer d;
    d.resolve = [this](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
      lookups.push_back(host);
      auto it = answers.find(host);
      if (it == answers.end()) return fail(Error("lookup " + host + ": no such host"));
      return it->second;
    };
    d.connect = [this](const Context&, const std::string& address, int port) -> Status {
      // Logged before the refusal check, so a failed attempt counts as an attempt too.
      attempts.push_back(address + "#" + std::to_string(port));
      if (std::find(refusing.begin(), refusing.end(), address) != refusing.end()) {
        return fail(Error("dial tcp " + address + ":443: connect: connection refused"));
      }
      return {};
    };
    return d;
  }
};

TEST(ProviderDial, WalksTheAnswerInOrderAndStopsAtTheFirstLocalAddress) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    std::vector<std::string> refusing;
    const Error* want;  // nullptr: success
    std::string chosen;
    std::vector<std::string> attempts;
  };
  const Case cases[] = {
      {"private", {"10.0.0.5"}, {}, &errProviderPrivateAddress(), "", {}},
      {"mapped loopback", {"::ffff:127.0.0.1"}, {}, &errProviderPrivateAddress(), "", {}},
      {"unreachable public then private",
       {"203.0.113.7", "192.168.1.2", "198.51.100.9"},
       {"203.0.113.7"},
       &errProviderPrivateAddress(),
       "",
       {"203.0.113.7#443"}},
      {"public after a failure",
       {"203.0.113.7", "2001:db8::7"},
       {"203.0.113.7"},
       nullptr,
       "2001:db8::7",
       {"203.0.113.7#443", "2001:db8::7#443"}},
      {"first success ends the walk", {"198.51.100.9", "10.0.0.5"}, {}, nullptr, "198.51.100.9", {"198.51.100.9#443"}},
      {"mapped public is dialled as IPv4", {"::ffff:198.51.100.9"}, {}, nullptr, "198.51.100.9", {"198.51.100.9#443"}},
      {"local v6", {"fe80::1"}, {}, &errProviderPrivateAddress(), "", {}},
      {"empty answer", {}, {}, &errProviderHostUnresolved(), "", {}},
  };
  for (const auto& c : cases) {
    // A new network for each case keeps the attempts log from carrying over.
    FakeNetwork net;
    net.answers["files.example.com"] = c.answer;
    net.refusing = c.refusing;
    auto r = dialProviderAddress(Context::background(), "files.example.com:443", net.dialer());
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.chosen) << c.name;
    }
    EXPECT_EQ(net.attempts, c.attempts) << c.name;
  }
}

TEST(ProviderDial, ReportsTheLastConnectionErrorAndRefusesOtherPorts) {
  FakeNetwork net;
  net.answers["files.example.com"] = {"203.0.113.7", "198.51.100.9"};
  net.refusing = {"203.0.113.7", "198.51.100.9"};
  auto r = dialProviderAddress(Context::background(), "files.example.com:443", net.dialer());
  ASSERT_FALSE(r);
  // Both addresses refuse, and the error of the second one comes back without a prefix.
  EXPECT_EQ(r.error().message(), "dial tcp 198.51.100.9:443: connect: connection refused");

  auto unknown = dialProviderAddress(Context::background(), "missing.example.com:443", net.dialer());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(errProviderHostUnresolved()));
  // The resolver's own "no such host" text is replaced by the fixed message.
  EXPECT_EQ(unknown.error().message(), "provider host could not be resolved");

  // Covers a wrong port, a missing port, an empty port, an empty host, an IPv6 address without
  // brackets and a bracketed one on port 80.
  for (const char* target : {"files.example.com:8443", "files.example.com", "files.example.com:", ":443",
                             "2001:db8::1:443", "[2001:db8::1]:80"}) {
    auto bad = dialProviderAddress(Context::background(), target, net.dialer());
    ASSERT_FALSE(bad) << target;
    EXPECT_EQ(bad.error().message(), "provider connection must use HTTPS on port 443") << target;
  }
  net.answers["2001:db8::1"] = {"2001:db8::1"};
  EXPECT_EQ(dialProviderAddress(Context::background(), "[2001:db8::1]:443", net.dialer()).value(), "2001:db8::1");
}

TEST(ProviderDial, RedirectRule) {
  // The second argument counts the requests already made: 7 still passes and 8 is refused. Naming
  // port 443 explicitly is the same as leaving it out.
  EXPECT_TRUE(checkProviderRedirect("https://cdn.example.com/a.zip", 1));
  EXPECT_TRUE(checkProviderRedirect("https://cdn.example.com:443/a.zip", 7));
  EXPECT_FALSE(checkProviderRedirect("https://cdn.example.com/a.zip", 8));
  // Plain http, user info, another port and a fragment are refused with one shared message.
  for (const char* bad : {"http://cdn.example.com/a.zip", "https://u:p@cdn.example.com/a.zip",
                          "https://cdn.example.com:8443/a.zip", "https://cdn.example.com/a.zip#x"}) {
    auto st = checkProviderRedirect(bad, 1);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "provider redirected to an unsafe download URL");
  }
}

// The client applies the dial rule before curl opens any connection: a host
// that resolves to a local address is refused without a connection attempt.
TEST(ProviderClient, RefusesLocalAndNonHTTPSTargetsWithoutConnecting) {
  FakeNetwork net;
  net.answers["files.example.com"] = {"10.0.0.5"};
  net.answers["loop.example.com"] = {"::ffff:127.0.0.1", "203.0.113.7"};
  auto client = newProviderHTTPClient(net.dialer());
  HttpSink sink;
  struct Case {
    const char* url;
    const Error* want;
  };
  const Case cases[] = {
      {"https://files.example.com/a.zip", &errProviderPrivateAddress()},
      {"https://loop.example.com/a.zip", &errProviderPrivateAddress()},
      {"https://127.0.0.1/a.zip", &errProviderPrivateAddress()},
      {"https://[::1]/a.zip", &errProviderPrivateAddress()},
      {"https://files.example.com:8443/a.zip", &errProviderPortNotHTTPS()},
      {"http://files.example.com/a.zip", &errProviderPortNotHTTPS()},
      {"https://missing.example.com/a.zip", &errProviderHostUnresolved()},
  };
  // Added after the client was built, which works because the dialer reads the map when it is
  // called.
  net.answers["127.0.0.1"] = {"127.0.0.1"};
  net.answers["::1"] = {"::1"};
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    auto r = client->send(Context::background(), req, sink);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().is(*c.want)) << c.url << ": " << r.error().message();
    // The client prefixes the cause with the method and URL, yet is() above must still find the
    // cause inside.
    EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": {}", c.url, c.want->message()));
  }
  EXPECT_TRUE(net.attempts.empty());
  const auto& o = client->options();
  // Through a proxy the connection would go to the proxy's address, so the address rule could not
  // judge the real target.
  EXPECT_FALSE(o.useProxy);
  EXPECT_TRUE(o.httpsOnly);
  EXPECT_EQ(o.timeout, std::chrono::hours(6));
  EXPECT_EQ(o.connectTimeout, std::chrono::seconds(30));
  EXPECT_EQ(o.keepAliveInterval, std::chrono::seconds(30));

  // The client's redirect check: the seventh redirect (seven requests made)
  // is followed, the eighth is refused, and every target is re-checked.
  HttpRequest next;
  next.url = "https://cdn.example.com/a.zip";
  std::vector<std::string> via(7, "https://files.example.com/a.zip");
  ASSERT_TRUE(o.checkRedirect);
  EXPECT_TRUE(o.checkRedirect(RedirectHop{next, via}));
  via.push_back("https://cdn.example.com/a.zip");
  EXPECT_TRUE(o.checkRedirect(RedirectHop{next, via}).error().is(errProviderUnsafeRedirect()));
  EXPECT_GE(o.maxRedirects, 8);  // the generic limit does not pre-empt the provider message
  // Back to one earlier request, so the refusal below can come from port 8443 and not from the
  // redirect count.
  via.resize(1);
  next.url = "https://cdn.example.com:8443/a.zip";
  EXPECT_TRUE(o.checkRedirect(RedirectHop{next, via}).error().is(errProviderUnsafeRedirect()));
  // A connection that reached a local peer anyway is stopped before the request.
  EXPECT_TRUE(o.connectedHook("127.0.0.1", 443).error().is(errProviderPrivateAddress()));
  EXPECT_TRUE(o.connectedHook("::ffff:10.0.0.5", 443).error().is(errProviderPrivateAddress()));
  EXPECT_TRUE(o.connectedHook("203.0.113.7", 443));
  EXPECT_TRUE(o.connectHook("192.168.1.2", 443).error().is(errProviderPrivateAddress()));
}

}  // namespace
}  // namespace cv
