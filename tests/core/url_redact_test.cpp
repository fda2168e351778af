// No error text quotes a URL with its query, fragment or user information.
#include <gtest/gtest.h>

#include "core/http.h"
#include "core/url_redact.h"
#include "support/fake_service.h"
#include "support/raw_reply_server.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

// Pins down how a URL may appear in an error text, first on redactedURL itself and then on the
// messages of HttpClient. The first test compares a table of inputs with their cut forms. The
// second sends requests that are bound to fail, with one marker string in query, fragment,
// password and redirect target, and searches the resulting message for it. A new error form is
// covered by adding a row with its options, request and wanted text.
TEST(RedactedURL, KeepsSchemeHostPortAndPathOnly) {
  // An @ counts as the end of user information only ahead of the path: user:pw@ is dropped, while
  // the one in /a@b stays. Host case and the escape %20 come through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@Host.example:8443/a/b%20c?key=1&sig=2#top", "https://Host.example:8443/a/b%20c"},
      {"https://api.nexusmods.com/v1/games/7daystodie/mods/2/files/3/download_link?expires=9&key=k",
       "https://api.nexusmods.com/v1/games/7daystodie/mods/2/files/3/download_link"},
      {"http://[::1]:8080/p?x=1", "http://[::1]:8080/p"},
      {"https://h.example/a@b?k=1", "https://h.example/a@b"},
      {"https://h.example#frag", "https://h.example"},
      {"https://h.example", "https://h.example"},
      {"/relative/path?q=1#f", "/relative/path"},
      // Not a URL (blanks): cut at the query and behind the user information.
      {"https://us er:pw@h.example/p q?key=s#f", "https://h.example/p q"},
      {"//us er@h.example/p q?key=s", "//h.example/p q"},
      {"no url at all?key=s", "no url at all"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactedURL(in), want) << in;
}

// Every error form of the client that names a URL, asked for URLs and
// redirect targets that carry a secret in each place it can hide.
TEST(RedactedURL, EveryClientErrorFormQuotesTheURLWithoutItsSecrets) {
  // One marker serves the query value, the fragment and the password, so a single search per
  // message covers these places.
  const std::string secret = "SECRET-sig";
  test::FakeService svc;
  svc.route("GET", "/redirect", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/next?sig=" + secret + "#" + secret);
  });
  // A 307 obliges the client to repeat the POST with its body, which is what the streamed row
  // below needs; after a 302 it could go on with a GET.
  svc.route("POST", "/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/next?sig=" + secret);
  });
  // Answers normally, so the rows that ask for /x fail only if their option or the cancelled
  // context takes effect.
  svc.route("GET", "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  test::RawReplyServer malformed("HTTP/2 2x0\r\nContent-Length: 0\r\n\r\n");
  // Keeps the URL of a service that is destroyed at the end of the block, so that connecting to it
  // fails.
  std::string closed;
  {
    test::FakeService gone;
    closed = gone.url();
  }

  const std::string query = "?key=" + secret + "&expires=1#" + secret;
  const std::string base = svc.url();
  const std::string withUser = "http://owner:" + secret + "@" + base.substr(std::string("http://").size());
  // Static, so the hooks below can use these errors without capturing them.
  static const Error veto("hop refused");
  static const Error noRoute("no route for this host");
  static const Error hookRefused("connection refused by policy");
  struct Case {
    const char* name;
    HttpClientOptions opts;
    std::string method;
    std::string url;
    bool streamed = false;
    bool cancelled = false;
    std::string want;  // the whole message, or its start when it ends in "…"
  };
  std::vector<Case> cases;
  // What follows the colon comes from the failed connection and is left open by the closing "…".
  cases.push_back({"connection failed", {}, "GET", closed + "/p" + query, false, false, "Get \"" + closed + "/p\": …"});
  cases.push_back(
      {"cancelled", {}, "GET", base + "/x" + query, false, true, "Get \"" + base + "/x\": context canceled"});
  cases.push_back({"malformed reply",
                   {},
                   "GET",
                   malformed.url() + "/m" + query,
                   false,
                   false,
                   "Get \"" + malformed.url() + "/m\": malformed HTTP status code \"2x0\""});
  HttpClientOptions routed;
  routed.routeHop = [](const Context&, const std::string&) -> Result<HttpHopRoute> { return fail(noRoute); };
  cases.push_back({"refused hop", routed, "GET", base + "/x" + query, false, false,
                   "Get \"" + base + "/x\": no route for this host"});
  HttpClientOptions hooked;
  hooked.connectHook = [](const std::string&, int) -> Status { return fail(hookRefused); };
  cases.push_back({"refused connection", hooked, "GET", base + "/x" + query, false, false,
                   "Get \"" + base + "/x\": connection refused by policy"});
  // The wanted text is built from base, not withUser, so owner must be missing from the message as
  // well as the password.
  cases.push_back({"user information", hooked, "GET", withUser + "/x" + query, false, false,
                   "Get \"" + base + "/x\": connection refused by policy"});
  // The message names /next and not /redirect: the relative Location has been resolved against the
  // base, and the target's own query and fragment are cut.
  cases.push_back({"redirect refused", HttpClientOptions{.refuseRedirects = "redirects are not followed"}, "GET",
                   base + "/redirect" + query, false, false, "Get \"" + base + "/next\": redirects are not followed"});
  cases.push_back({"too many redirects", HttpClientOptions{.maxRedirects = 0}, "GET", base + "/redirect" + query, false,
                   false, "Get \"" + base + "/next\": stopped after 0 redirects"});
  HttpClientOptions checked;
  checked.checkRedirect = [](const RedirectHop&) -> Status { return fail(veto); };
  cases.push_back({"redirect vetoed", checked, "GET", base + "/redirect" + query, false, false,
                   "Get \"" + base + "/next\": hop refused"});
  cases.push_back({"streamed body redirected",
                   {},
                   "POST",
                   base + "/moved" + query,
                   true,
                   false,
                   "Post \"" + base + "/next\": cannot replay a streamed body on redirect"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client{c.opts};
    HttpRequest req;
    req.method = c.method;
    req.url = c.url;
    // The source reports its end at once. What counts is that the body comes from a source, which
    // cannot be read a second time for the 307.
    if (c.streamed) {
      req.bodySource = [](char*, size_t) -> Result<size_t> { return size_t{0}; };
      req.bodyLength = 0;
    }
    Context ctx = Context::background().withTimeout(20s);
    // Cancelling before the send makes the outcome independent of timing.
    if (c.cancelled) ctx.cancel();
    auto r = client.send(ctx, req, HttpSink{});
    ASSERT_FALSE(r);
    const std::string text = r.error().message();
    // The mark takes three bytes in UTF-8, so its size is measured instead of cutting one
    // character.
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - std::string("…").size()))) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    // Also covers the open end of a message that the prefix comparison leaves unchecked. Looking
    // for "key=" catches a query whose value alone was removed.
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find("key="), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace cv
