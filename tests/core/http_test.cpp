/*
 * Drives the HTTP client against local servers, most tests using a fake service with routes and
 * one a server that replies with raw bytes. A request goes through the routing and connection
 * hooks, then over the wire, and the reply reaches the caller as a response plus pieces handed to
 * a sink. The tests stop that path at different points and check both the error and, through
 * request counts, what the server saw. Errors returned by hooks and sinks must come back with
 * their identity intact, which is why they are static sentinels.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "core/http.h"
#include "support/fake_service.h"
#include "support/raw_reply_server.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::FakeService;

// Sends a GET and appends the reply to body. Callers that use one string for several requests have
// to clear it in between if they check its content.
Result<HttpResponse> get(const HttpClient& c, const Context& ctx, const std::string& url, std::string& body,
                         HttpHeaders headers = {}) {
  HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  HttpSink sink;
  sink.onData = [&](std::string_view d) -> Status {
    body.append(d);
    return {};
  };
  return c.send(ctx, req, sink);
}

TEST(HttpClient, ReportsStatusLineHeadersAndDeclaredLength) {
  FakeService svc;
  svc.route("GET", "/teapot", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    res.set_header("ETag", "\"abc\"");
    res.set_content("missing:" + req.get_header_value("X-Probe"), "text/plain");
  });
  HttpClient client;
  std::string body;
  HttpHeaders h;
  h.set("X-Probe", "yes");
  auto r = get(client, Context::background(), svc.url() + "/teapot", body, h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->statusLine, "404 Not Found");
  // Set as "ETag" and found as "etag": header lookup ignores case.
  EXPECT_EQ(r->headers.get("etag"), "\"abc\"");
  // "missing:" is 8 bytes and "yes" is 3, so the declared length is 11.
  EXPECT_EQ(r->contentLength, 11);
  EXPECT_EQ(body, "missing:yes");
  EXPECT_EQ(httpStatusLine(503), "503 Service Unavailable");
  // A code without a known reason phrase gives the bare number, with no trailing blank.
  EXPECT_EQ(httpStatusLine(599), "599");
}

TEST(HttpClient, StatusCodesOutsideThreeDigitsFailTheRequest) {
  // curl takes any number after "HTTP/2" even on an HTTP/1.1 connection.
  const std::string listing = "Content-Length: 2\r\nConnection: close\r\n\r\n[]";
  // Three digits are the rule, not a known code, so 999 passes while 1000 and 099 do not.
  // 4294967496 matters because it would turn into 200 if it were cut to 32 bits, and a bad reply
  // would look like success.
  struct Case {
    std::string statusLine;
    std::string code;  // "" when the reply is accepted
  } cases[] = {
      {"HTTP/1.1 200 OK", ""},
      {"HTTP/2 201", ""},
      {"HTTP/1.1 999 Odd", ""},
      {"HTTP/2 4294967496", "4294967496"},  // 2^32 + 200
      {"HTTP/2 9775807203", "9775807203"},
      {"HTTP/2 1000", "1000"},
      {"HTTP/2 099", "099"},
      {"HTTP/2 2x0", "2x0"},
      {"HTTP/2 -200", "-200"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    // A new server for each case, as each one sends a single fixed reply.
    test::RawReplyServer server(c.statusLine + "\r\n" + listing);
    std::string body;
    auto r = get(client, Context::background(), server.url() + "/list", body);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.statusLine << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.statusLine << " was taken as status " << r->status;
    EXPECT_EQ(r.error().message(), "Get \"" + server.url() + "/list\": malformed HTTP status code \"" + c.code + "\"")
        << c.statusLine;
    // The reply carries the two bytes "[]", but a refused status must keep them from the sink.
    EXPECT_EQ(body, "");
  }
}

TEST(HttpClient, RedirectPolicies) {
  FakeService svc;
  // Builds a chain in which each /hopN redirects to the next one. The separate /hop3 route after
  // the loop ends it, so a full run follows three redirects: 0 to 1, 1 to 2 and 2 to 3.
  for (int i = 0; i < 12; ++i) {
    svc.route("GET", "/hop" + std::to_string(i), [i](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/hop" + std::to_string(i + 1));
      res.set_content("if-match=" + req.get_header_value("If-Match"), "text/plain");
    });
  }
  svc.route("GET", "/hop3", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content("landed if-match=" + req.get_header_value("If-Match"), "text/plain");
  });

  HttpHeaders range;
  range.set("If-Match", "\"abc\"");
  std::string body;
  HttpClient follow;
  auto ok = get(follow, Context::background(), svc.url() + "/hop0", body, range);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(body, "landed if-match=\"abc\"");  // headers travel with every hop
  EXPECT_EQ(ok->url, svc.url() + "/hop3");

  // With a limit of 2 the client follows the hops to /hop1 and /hop2. The third redirect is
  // refused, and the error names its target, /hop3, which was not fetched.
  HttpClient two{HttpClientOptions{.maxRedirects = 2}};
  body.clear();
  auto tooMany = get(two, Context::background(), svc.url() + "/hop0", body);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "Get \"" + svc.url() + "/hop3\": stopped after 2 redirects");

  HttpClient refuse{HttpClientOptions{.refuseRedirects = "redirects are not allowed"}};
  auto refused = get(refuse, Context::background(), svc.url() + "/hop0", body);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("redirects are not allowed"), std::string::npos);

  static const Error vetoed("hop refused");
  std::vector<std::string> seen;
  HttpClientOptions checked;
  // The check runs before the next request is made. When /hop2 is next, via holds the two requests
  // already made, /hop0 and /hop1, so the veto falls on the second redirect and /hop3 is not seen.
  checked.checkRedirect = [&](const RedirectHop& hop) -> Status {
    seen.push_back(hop.next.url);
    if (hop.via.size() == 2) return fail(vetoed);
    return {};
  };
  HttpClient check{checked};
  auto vetoedResult = get(check, Context::background(), svc.url() + "/hop0", body);
  ASSERT_FALSE(vetoedResult);
  EXPECT_TRUE(vetoedResult.error().is(vetoed));
  EXPECT_EQ(seen, (std::vector<std::string>{svc.url() + "/hop1", svc.url() + "/hop2"}));
}

TEST(HttpClient, CancellationAndDeadlineEndAStalledTransferPromptly) {
  FakeService svc;
  // Set at the end so that a handler still waiting can return at once and the service need not sit
  // out the whole stall.
  std::atomic<bool> release = false;
  svc.route("GET", "/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // The first piece is sent at once and the rest is held back, so the client is waiting in the
      // middle of a body when it is stopped.
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      // The stall is bounded at 200 times 10 ms, about 2 seconds. The 1500 ms limit checked below
      // is shorter, so passing it shows that the cancel, and not the end of the reply, stopped the
      // transfer.
      for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  HttpClient client;

  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  std::string body;
  auto start = Clock::now();
  auto r = get(client, ctx, svc.url() + "/stall", body);
  // Join before the first ASSERT: a failed one returns from the test, and destroying a thread that
  // is still joinable ends the whole process. The thread also uses ctx by reference.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled()));
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(r.error().message(), "Get \"" + svc.url() + "/stall\": context canceled");

  body.clear();
  auto timed = get(client, Context::background().withTimeout(100ms), svc.url() + "/stall", body);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().is(errDeadlineExceeded()));
  release = true;
}

TEST(HttpClient, SinkErrorsAndConnectHookStopTheRequest) {
  FakeService svc;
  svc.reply("/big", 200, std::string(1 << 20, 'x'), "text/plain");
  HttpClient client;
  static const Error enough("enough");
  HttpRequest req;
  req.url = svc.url() + "/big";
  size_t got = 0;
  HttpSink sink;
  sink.onData = [&](std::string_view d) -> Status {
    got += d.size();
    // Fails on the first piece. The body is 1 MiB and arrives in several pieces, so got staying
    // below that shows the transfer was cut short.
    return fail(enough);
  };
  auto r = client.send(Context::background(), req, sink);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(enough));
  EXPECT_LT(got, size_t{1} << 20);

  LimitedBody body;
  // The limit comes from a callback that is given the response, so it can depend on status or
  // headers. Reaching it is not an error: the call succeeds with the first 1000 bytes and sets
  // truncated.
  auto limited = sendAndRead(
      client, Context::background(), req, [](const HttpResponse&) { return 1000; }, body);
  ASSERT_TRUE(limited);
  EXPECT_TRUE(body.truncated);
  EXPECT_EQ(body.data.size(), 1000u);

  static const Error blocked("address not allowed");
  std::string seenAddress;
  HttpClientOptions opts;
  // The hook is given the numeric address and port about to be used, and its error stops the
  // connection.
  opts.connectHook = [&](const std::string& address, int port) -> Status {
    seenAddress = address + ":" + std::to_string(port);
    return fail(blocked);
  };
  HttpClient hooked{opts};
  std::string ignored;
  auto refused = get(hooked, Context::background(), svc.url() + "/big", ignored);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(blocked));
  EXPECT_EQ(seenAddress, "127.0.0.1:" + std::to_string(svc.port()));
  // The two requests counted are the one stopped by the sink and the one cut at 1000 bytes.
  EXPECT_EQ(svc.requestCount("/big"), 2u);  // the refused connection sent nothing
}

// Each hop is routed: the pin replaces name resolution, new connections go
// only to the allowed addresses, and the connected peer is checked before
// the request is sent.
TEST(HttpClient, RoutedHopsPinAndRecheckTheirAddresses) {
  FakeService svc;
  svc.reply("/x", 200, "ok", "text/plain");
  const std::string port = std::to_string(svc.port());
  std::vector<std::string> routed, connected;
  // The hooks capture allowed and refusePeer by reference, so changing them below alters what
  // later clients built from the same opts are told.
  std::vector<std::string> allowed = {"127.0.0.1"};
  static const Error peerRefused("peer refused");
  bool refusePeer = false;
  HttpClientOptions opts;
  opts.routeHop = [&](const Context&, const std::string& url) -> Result<HttpHopRoute> {
    routed.push_back(url);
    HttpHopRoute r;
    // The entry has the form host:port:address. Names under .invalid are reserved and do not
    // resolve, so a successful request can only have used this pin.
    r.resolve = {"pinned.invalid:" + port + ":127.0.0.1"};
    r.allowedAddresses = allowed;
    return r;
  };
  opts.connectedHook = [&](const std::string& address, int p) -> Status {
    connected.push_back(address + ":" + std::to_string(p));
    if (refusePeer) return fail(peerRefused);
    return {};
  };
  opts.connectTimeout = 5s;
  opts.keepAliveInterval = 30s;
  const std::string url = "http://pinned.invalid:" + port + "/x";
  {
    // Each case builds its own client so that it has to open a connection; the checks here are
    // made on connecting.
    HttpClient client{opts};
    std::string body;
    auto r = get(client, Context::background(), url, body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(routed, std::vector<std::string>{url});
    EXPECT_EQ(connected, std::vector<std::string>{"127.0.0.1:" + port});
  }
  EXPECT_EQ(svc.requestCount("/x"), 1u);

  allowed = {"127.0.0.2"};
  {
    HttpClient client{opts};
    std::string body;
    auto r = get(client, Context::background(), url, body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + url + "\": connection to unvetted address 127.0.0.1 refused");
  }
  allowed = {"127.0.0.1"};
  // Now the address is allowed and the hook is what refuses, after the connection is made but
  // before the request goes out.
  refusePeer = true;
  {
    HttpClient client{opts};
    std::string body;
    auto r = get(client, Context::background(), url, body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(peerRefused));
  }
  EXPECT_EQ(svc.requestCount("/x"), 1u);  // neither refused connection sent the request

  // The URL is plain http, so it is refused although address and peer would both pass.
  opts.httpsOnly = true;
  refusePeer = false;
  HttpClient httpsOnly{opts};
  std::string body;
  EXPECT_FALSE(get(httpsOnly, Context::background(), url, body));
  EXPECT_EQ(svc.requestCount("/x"), 1u);
}

TEST(HttpClient, PostsBodiesAndTurnsThemIntoGetOnSeeOther) {
  FakeService svc;
  svc.route("POST", "/submit", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 303;
    // The posted body is put into the redirect target, so the final reply proves both that the
    // body was sent and that the second request was a GET.
    res.set_header("Location", "/result?got=" + req.body);
  });
  svc.route("GET", "/result", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("result " + req.get_param_value("got") + " " + req.method, "text/plain");
  });
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = svc.url() + "/submit";
  req.body = "payload";
  std::string body;
  HttpSink sink;
  sink.onData = [&](std::string_view d) -> Status {
    body.append(d);
    return {};
  };
  auto r = client.send(Context::background(), req, sink);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(body, "result payload GET");
}

TEST(HttpClient, RequestsWithoutABodyNeverReadStandardInput) {
  // Standard input holds bytes that no request may send (libcurl's default
  // read function takes a body from there).
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "from stdin", 10), 10);
  // With the write end closed, a reader gets the ten bytes and then end of file, instead of
  // blocking for more.
  close(fds[1]);
  const int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(dup2(fds[0], 0), 0);
  close(fds[0]);
  clearerr(stdin);  // the C library's stream reads the pipe from here on
  // Puts standard input back when the test ends, also when an ASSERT returns early; otherwise
  // later tests in the process would inherit the pipe.
  struct Restore {
    int saved;
    ~Restore() {
      dup2(saved, 0);
      close(saved);
    }
  } restore{savedStdin};

  FakeService svc;
  // The handlers run on the service's threads while the test reads seen, so both sides take this
  // lock.
  std::mutex mu;
  std::map<std::string, std::string> seen;  // method -> "length=<Content-Length or none> body=<body>"
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    svc.route(method, "/thing", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      const std::string length = req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "none";
      const std::string chunked = req.get_header_value("Transfer-Encoding");
      seen[req.method] = "length=" + length + (chunked.empty() ? "" : " chunked") + " body=" + req.body;
      res.set_content("ok", "text/plain");
    });
  }
  // POST, PUT and PATCH normally carry a body, so an empty one is declared with length 0. DELETE
  // and OPTIONS declare none. No request may fall back to chunked encoding, which would add "
  // chunked" to the text.
  const std::map<std::string, std::string> want = {
      {"POST", "length=0 body="},      {"PUT", "length=0 body="},        {"PATCH", "length=0 body="},
      {"DELETE", "length=none body="}, {"OPTIONS", "length=none body="},
  };
  HttpClient client;
  for (const auto& [method, expected] : want) {
    HttpRequest req;
    req.method = method;
    req.url = svc.url() + "/thing";
    // The sink has no onData; the reply's "ok" is dropped and the request still succeeds.
    auto r = client.send(Context::background().withTimeout(10s), req, HttpSink{});
    ASSERT_TRUE(r) << method << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << method;
    std::lock_guard lk(mu);
    EXPECT_EQ(seen[method], expected) << method;
  }
  // Nothing was taken from standard input.
  char buf[32];
  // All ten bytes of "from stdin" must still be there; fewer would mean that a request had
  // consumed some.
  EXPECT_EQ(read(0, buf, sizeof buf), 10);
}

}  // namespace
}  // namespace cv
