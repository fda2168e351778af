/*
 * Checks how an artifact's resolution link is exchanged for a direct download URL, and which
 * replies are refused. The tests start a local fake service, register a reply for the artifact's
 * path, call the resolver and compare the URL or the error text. artifact() and answer() describe
 * the same file and must be changed together, or the accepted cases fail on identity. The last
 * test reaches its fake through proxy variables in the process environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/env.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "provider/resolve.h"
#include "support/fake_service.h"

namespace cv {
namespace {

using test::FakeService;

// File name, digest and size are the identity that a reply has to repeat.
ClientArtifact artifact() {
  ClientArtifact a;
  a.fileName = "Better Mod-1234-1-0.zip";
  a.sourceSHA = std::string(64, 'b');
  a.sourceSize = 4096;
  a.providerResolve = "/api/v1/provider/resolve/abc";
  return a;
}

// Counts from the real clock because the resolver takes no time argument. Cases should therefore
// stay several seconds away from the expiry margin.
std::string rfc3339In(int seconds) {
  Time t = Time::now();
  t.unixSeconds += seconds;
  return formatRFC3339(t).value();
}

// The baseline reply that is accepted unchanged. Its digest is in upper case while the artifact's
// is in lower case, and it has a member the resolver does not know, so both are shown to be
// tolerated.
json::Value answer() {
  return json::Value{{"downloadUrl", "https://cdn.example.com/files/a.zip?token=t"},
                     {"expiresAt", rfc3339In(600)},
                     {"sourceSha256", std::string(64, 'B')},
                     {"sizeBytes", 4096},
                     {"fileName", "Better Mod-1234-1-0.zip"},
                     {"unknownMember", true}};
}

// Identity errors cover a wrong name, size or digest and a size of the wrong type; the file name
// is compared with its case. An expiry 10 seconds away is refused and one 20 seconds away
// accepted, so the margin lies between them. An empty expiry passes, but one that cannot be read
// counts as expired.
TEST(ProviderResolve, AcceptsOnlyTheArtifactsIdentityAndASafeFreshLink) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::optional<std::string> wantError;  // nullopt: accepted
    std::string wantURL = "https://cdn.example.com/files/a.zip?token=t";
  };
  const std::string identity = "provider resolution did not match the Blueprint's immutable source identity";
  const std::string expired = "provider issued an expired direct download URL";
  const std::string unsafe = "provider issued an unsafe direct download URL";
  const Case cases[] = {
      {"as issued", [](json::Value&) {}, std::nullopt},
      {"file name case", [](json::Value& v) { v["fileName"] = "better mod-1234-1-0.zip"; }, identity},
      {"size off by one", [](json::Value& v) { v["sizeBytes"] = 4097; }, identity},
      {"other digest", [](json::Value& v) { v["sourceSha256"] = std::string(64, 'c'); }, identity},
      {"size as text", [](json::Value& v) { v["sizeBytes"] = "4096"; }, identity},
      {"keys in other case",
       [](json::Value& v) {
         // The new object is complete before it replaces v, so the reads from v on the right still
         // see the old members. expiresAt is not carried over, which makes this a case without
         // that member too.
         v = json::Value{{"DOWNLOADURL", v["downloadUrl"]},
                         {"SourceSha256", v["sourceSha256"]},
                         {"sizebytes", 4096},
                         {"FileName", v["fileName"]}};
       },
       std::nullopt},
      {"expires in 10 s", [](json::Value& v) { v["expiresAt"] = rfc3339In(10); }, expired},
      {"expires in 20 s", [](json::Value& v) { v["expiresAt"] = rfc3339In(20); }, std::nullopt},
      {"no expiry", [](json::Value& v) { v["expiresAt"] = ""; }, std::nullopt},
      {"expiry not RFC 3339", [](json::Value& v) { v["expiresAt"] = "tomorrow"; }, expired},
      {"http link", [](json::Value& v) { v["downloadUrl"] = "http://cdn.example.com/a.zip"; }, unsafe},
      {"user info", [](json::Value& v) { v["downloadUrl"] = "https://u:p@cdn.example.com/a.zip"; }, unsafe},
      {"fragment", [](json::Value& v) { v["downloadUrl"] = "https://cdn.example.com/a.zip#x"; }, unsafe},
      {"port 8443", [](json::Value& v) { v["downloadUrl"] = "https://cdn.example.com:8443/a.zip"; }, unsafe},
      {"empty link", [](json::Value& v) { v["downloadUrl"] = ""; }, unsafe},
      {"port 443, blanks, upper-case scheme",
       [](json::Value& v) { v["downloadUrl"] = "  HTTPS://CDN.example.com:443/a.zip "; }, std::nullopt,
       "https://cdn.example.com:443/a.zip"},
  };
  FakeService svc;
  for (const auto& c : cases) {
    // Starts from a fresh reply, so one case's edit cannot reach the next and the 600 seconds
    // count from now.
    json::Value v = answer();
    c.edit(v);
    svc.reply("/api/v1/provider/resolve/abc", 200, v.dump());
    auto r = resolveProviderDownloadURL(Context::background(), svc.url(), artifact());
    if (c.wantError) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), *c.wantError) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.wantURL) << c.name;
    }
  }
  // A body that is not JSON gives the same identity error as a mismatch, with no parse error of
  // its own.
  svc.reply("/api/v1/provider/resolve/abc", 200, "not json");
  auto bad = resolveProviderDownloadURL(Context::background(), svc.url(), artifact());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), identity);

  auto reqs = svc.requests();
  // back() needs a non-empty list, hence ASSERT.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "GET");
  EXPECT_EQ(reqs.back().headers.find("Accept")->second, "application/json");
  EXPECT_EQ(reqs.back().headers.find("User-Agent")->second, "Cindervale-Player/0.3.17");
  // The resolution request must go out without credentials.
  EXPECT_EQ(reqs.back().headers.count("Authorization"), 0u);
}

// A refusal shows the service's own error text, trimmed, when there is any. An HTML body or a
// blank error falls back to a general message with the status code.
TEST(ProviderResolve, RefusalsLimitsAndTransportErrors) {
  FakeService svc;
  const std::string path = "/api/v1/provider/resolve/abc";
  // In a raw string the \n stays as two characters, so it is the JSON parser that turns it into a
  // newline, which is then trimmed.
  svc.reply(path, 404, R"({"error":"  this file was removed by its author \n"})");
  auto r = resolveProviderDownloadURL(Context::background(), svc.url(), artifact());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this file was removed by its author");

  svc.reply(path, 404, "<html>gone</html>", "text/html");
  r = resolveProviderDownloadURL(Context::background(), svc.url(), artifact());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The original provider could not authorize this download (404)");

  svc.reply(path, 503, R"({"error":"   "})");
  r = resolveProviderDownloadURL(Context::background(), svc.url(), artifact());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The original provider could not authorize this download (503)");

  // A padded answer just past the limit fails; one at the limit is read.
  json::Value v = answer();
  std::string text = v.dump();
  // Trailing blanks keep the JSON valid, so size is the one reason this reply can fail. The
  // padding below is the limit minus the text, which makes that body exactly as long as the limit.
  svc.reply(path, 200, text + std::string(300 * 1024, ' '));
  r = resolveProviderDownloadURL(Context::background(), svc.url(), artifact());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "provider resolution response exceeded the local safety limit");
  svc.reply(path, 200, text + std::string(kProviderResolveBodyLimit - text.size(), ' '));
  EXPECT_TRUE(resolveProviderDownloadURL(Context::background(), svc.url(), artifact()));

  // An absolute resolution link is used as is.
  FakeService other;
  other.reply("/elsewhere", 200, text);
  ClientArtifact abs = artifact();
  abs.providerResolve = other.url() + "/elsewhere";
  EXPECT_TRUE(resolveProviderDownloadURL(Context::background(), svc.url(), abs));

  // Copied before the stop, so the request and the expected message use the address the service
  // had while it ran.
  std::string base = svc.url();
  svc.stop();
  r = resolveProviderDownloadURL(Context::background(), base, artifact());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Cindervale could not resolve the original provider: Get \"" + base))
      << r.error().message();
}

// The resolution request follows the platform's proxy variables.
TEST(ProviderResolve, UsesTheProxyOfTheEnvironment) {
  FakeService proxy;
  json::Value v = answer();
  // A client sends a plain http request to a proxy with the full URL as its target, so the reply
  // is registered under that URL. The .invalid domain is reserved and does not resolve, so a
  // success must have come through the proxy.
  proxy.reply("http://service.invalid/api/v1/provider/resolve/abc", 200, v.dump());
  // Remembers the earlier value of each variable, or that it was unset, and puts it back on
  // destruction. The environment belongs to the whole process, so without this later tests would
  // use the proxy as well. The destructor also runs when an ASSERT leaves the test early.
  struct EnvGuard {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const char* value) {
      // Must come before the change, or the new value would be saved as the old one.
      saved.emplace_back(name, platform::getEnv(name));
      if (value)
        platform::setEnv(name, value);
      else
        platform::unsetEnv(name);
    }
    ~EnvGuard() {
      // Undoes in reverse, so a name that was set twice ends with its first saved value.
      for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->second)
          platform::setEnv(it->first.c_str(), *it->second);
        else
          platform::unsetEnv(it->first.c_str());
      }
    }
  } env;
  env.set("http_proxy", proxy.url().c_str());
  // An exclusion list from the developer's machine could bypass the proxy, so both spellings are
  // cleared.
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  auto r = resolveProviderDownloadURL(Context::background(), "http://service.invalid", artifact());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(proxy.requestCount("http://service.invalid/api/v1/provider/resolve/abc"), 1u);
}

}  // namespace
}  // namespace cv
