// The local server end to end: the real program serving on 127.0.0.1,
// exercised with plain HTTP requests.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "core/json.h"
#include "platform/net.h"
#include "state/config.h"
#include "support/sandbox.h"
#include "support/serve_process.h"
#include "app/serve.h"
#include "webui/server.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;
using test::localRequest;
using test::Sandbox;
using test::ServeProcess;

// Runs the real serve command and checks its HTTP answers, printed output, exit code and the files
// it leaves behind. The fixture's start() picks a free port, launches the program in a sandbox and
// keeps the port the program reports, which the requests then use. A server is ended by quit() and
// then waitExit(), in that order, because the program serves until it is told to close. The
// sandbox holds the configuration and the log of opened links, so runs within one test see each
// other's state. The last test starts no program: it points app::existingLauncher at a fake HTTP
// server.
constexpr const char* kCSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' "
    "data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// A port that was free a moment ago.
int freePort() {
  // Port 0 makes the system choose an unused port. The listener goes away on return, which
  // releases the port for the program about to be started.
  auto l = platform::TcpListener::listen("127.0.0.1", 0);
  return l.value().port();
}

// The probing listener is a temporary that ends with this expression, so asking does not keep the
// port occupied.
bool portFree(int port) { return platform::TcpListener::listen("127.0.0.1", port).has_value(); }

void expectSecurityHeaders(const HttpAnswer& a, const std::string& what) {
  // The whole policy is compared as one string, so a changed directive, or merely a changed order,
  // has to be repeated in kCSP.
  EXPECT_EQ(a.header("content-security-policy"), kCSP) << what;
  EXPECT_EQ(a.header("referrer-policy"), "no-referrer") << what;
  EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(a.header("x-frame-options"), "DENY") << what;
  // Without this header a browser keeps scripts of other origins from reading the answer.
  EXPECT_FALSE(a.has("access-control-allow-origin")) << what;
}

// The action value has to match exactly, including its letter case. A 200 means that the request
// was accepted, not that the program has ended, so callers follow it with waitExit().
HttpAnswer quit(int port) {
  return localRequest(port, "POST", "/api/quit", {{"X-Cindervale-Action", "close-launcher"}});
}

// GoogleTest builds a new fixture for each test, so no configuration, log or port carries over. A
// process held in a test body is destroyed before the sandbox it was given.
class ServeTest : public ::testing::Test {
 protected:
  // Starts `serve -open=false` on a free port.
  std::unique_ptr<ServeProcess> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"serve", "-open=false", "-port", std::to_string(freePort())};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<ServeProcess>(sb, args);
    // ASSERT macros return without a value and cannot be used in this function, so a failed start
    // is recorded by EXPECT and the test goes on with port 0.
    port = p->waitReady();
    EXPECT_NE(port, 0) << p->err();
    return p;
  }
  Sandbox sb;
  // Stays 0 until start() sets it. Tests that build a ServeProcess themselves must assign it or
  // name the port directly.
  int port = 0;
};

TEST_F(ServeTest, TheGuardAdmitsOnlyLoopbackHosts) {
  auto p = start();
  std::string ps = std::to_string(port);
  struct Case {
    std::string host;
    bool local;
  } cases[] = {
      {"localhost:" + ps, true},
      {"LOCALHOST:" + ps, true},
      {"LocalHost", true},
      {"127.0.0.1:" + ps, true},
      {"127.0.0.1", true},
      {"127.4.5.6", true},
      {"127.255.0.1:" + ps, true},
      {"[::1]:" + ps, true},
      {"[::1]", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]:" + ps, true},
      {"example.com:" + ps, false},
      {"192.168.1.20:" + ps, false},
      {"10.0.0.1", false},
      {"localhost.:" + ps, false},
      {"localhost.", false},
      {"", false},
      {"\x01", false},
      {"0.0.0.0:" + ps, false},
      {"[::]:" + ps, false},
      {"127.0.0.1.nip.io", false},
      {"localhost.example.com", false},
      {"[fe80::1]:" + ps, false},
  };
  for (const auto& c : cases) {
    // "\x01" marks the request without a Host, kept apart from the empty string, which is a case
    // of its own. It is unprintable, hence the label for failure messages.
    std::string shown = c.host == "\x01" ? "(no Host)" : c.host;
    HttpAnswer a = test::httpExchange(port, "GET", "/api/operation", c.host);
    if (c.local) {
      EXPECT_EQ(a.status, 200) << shown;
      EXPECT_EQ(a.header("content-type"), "application/json") << shown;
      expectSecurityHeaders(a, shown);
    } else {
      EXPECT_EQ(a.status, 403) << shown;
      EXPECT_EQ(a.body, "Cindervale Player accepts only local browser requests.\n") << shown;
      // rfind with position 0 tests for a prefix, so a charset after the type is accepted.
      EXPECT_EQ(a.header("content-type").rfind("text/plain", 0), 0u) << shown;
    }
  }
  // A refused host changes nothing, whatever it asks.
  HttpAnswer q =
      test::httpExchange(port, "POST", "/api/quit", "evil.example:" + ps, {{"X-Cindervale-Action", "close-launcher"}});
  // The action header was correct, so only the host can have caused the 403. The 200 that follows
  // shows the program is still serving.
  EXPECT_EQ(q.status, 403);
  EXPECT_EQ(localRequest(port, "GET", "/api/operation").status, 200);

  // An assertion, because waiting for an exit that was never accepted would only use up the ten
  // seconds.
  ASSERT_EQ(quit(port).status, 200);
  EXPECT_EQ(p->waitExit(10s), 0) << p->err();
}

TEST_F(ServeTest, RoutesMethodsActionsAndPaths) {
  auto p = start();

  // Every local answer carries the security headers, whatever its route and status.
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string contentType;
    std::string body;  // "*": not compared
  } cases[] = {
      {"GET", "/", {}, 200, "text/html; charset=utf-8", "*"},
      {"HEAD", "/", {}, 200, "text/html; charset=utf-8", ""},
      {"POST", "/", {}, 200, "text/html; charset=utf-8", "*"},
      {"GET", "/web/", {}, 200, "text/html; charset=utf-8", "*"},
      {"GET", "/web/player.js", {}, 200, "text/javascript; charset=utf-8", "*"},
      {"GET", "/web/player.css", {}, 200, "text/css; charset=utf-8", "*"},
      {"GET", "/web/missing.js", {}, 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/nothing/here", {}, 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"DELETE", "/api/unknown", {}, 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/api/operation", {}, 200, "application/json", "*"},
      // Wrong methods: 405 with an empty body, before the action header is looked at.
      {"POST", "/api/operation", {}, 405, "", ""},
      {"GET", "/api/quit", {}, 405, "", ""},
      {"GET", "/api/connect", {}, 405, "", ""},
      {"PUT", "/api/connect", {{"X-Cindervale-Action", "prepare-and-join"}}, 405, "", ""},
      {"GET", "/api/operation/cancel", {}, 405, "", ""},
      {"DELETE", "/api/deactivate", {}, 405, "", ""},
      // The action header: missing, wrong letter case, another action's name, a second value.
      {"POST",
       "/api/connect",
       {},
       403,
       "application/json",
       "{\"error\":\"the local launcher rejected an untrusted browser action\"}\n"},
      {"POST", "/api/connect", {{"X-Cindervale-Action", "Prepare-And-Join"}}, 403, "application/json", "*"},
      {"POST", "/api/quit", {{"X-Cindervale-Action", "CLOSE-LAUNCHER"}}, 403, "application/json", "*"},
      {"POST", "/api/quit", {{"X-Cindervale-Action", "prepare-and-join"}}, 403, "application/json", "*"},
      {"POST", "/api/operation/cancel", {{"X-Cindervale-Action", ""}}, 403, "application/json", "*"},
      {"POST", "/api/deactivate", {{"X-Cindervale-Action", "deactivate-managed-mod"}}, 403, "application/json", "*"},
      {"POST",
       "/api/operation/cancel",
       {{"x-cindervale-action", "cancel-player-operation"}},
       200,
       "application/json",
       "{\"cancelled\":false}\n"},
      // Unclean paths and subtree roots redirect (the query is kept).
      {"GET", "/web", {}, 301, "text/html; charset=utf-8", "*"},
      {"GET", "//api/operation", {}, 301, "text/html; charset=utf-8", "*"},
      {"POST", "/api/./quit", {{"X-Cindervale-Action", "close-launcher"}}, 301, "", ""},
  };
  // The rows run in order against one process, so none of them may end it: those aimed at
  // /api/quit have a wrong method, a wrong action or an unclean path.
  for (const auto& c : cases) {
    std::string what = c.method + " " + c.target;
    HttpAnswer a = localRequest(port, c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << what;
    EXPECT_EQ(a.header("content-type"), c.contentType) << what;
    if (c.body != "*") {
      EXPECT_EQ(a.body, c.body) << what;
    }
    expectSecurityHeaders(a, what);
    // Answers about the launcher's state are never stored; the page's files
    // are revalidated.
    const bool api = c.target.starts_with("/api/") || c.target.starts_with("//api/");
    // Two booleans are compared, so this fails both when an API answer lacks no-store and when a
    // page file carries it. The "//api/" spelling counts as API although it is only redirected.
    EXPECT_EQ(a.header("cache-control") == "no-store", api) << what;
  }

  struct Redirect {
    std::string target, location;
  } redirects[] = {
      {"/web", "/web/"},
      {"/web?x=1", "/web/?x=1"},
      {"//api/operation", "/api/operation"},
      {"/web/../api/operation?a=b", "/api/operation?a=b"},
      {"/api/./operation", "/api/operation"},
      {"/web//player.js", "/web/player.js"},
      {"/a/b/../../web/", "/web/"},
      {"/web/%2e%2e/api/status", "/api/status"},
      {"/../..", "/"},
      // Escapes of either case are decoded; "+" is no escape.
      {"/web//%41%2E%20b", "/web/A.%20b"},
      {"/web//a+b", "/web/a+b"},
  };
  // Escapes are decoded before dot segments are resolved: in "/web/%2e%2e/api/status" the second
  // segment becomes "..", removes "web" and leaves "/api/status". What needs an escape gets it
  // again, so "%41%2E%20b" becomes "A.%20b".
  for (const auto& r : redirects) {
    HttpAnswer a = localRequest(port, "GET", r.target);
    EXPECT_EQ(a.status, 301) << r.target;
    EXPECT_EQ(a.header("location"), r.location) << r.target;
  }
  // The redirect page repeats the Location escaped, as any HTML.
  HttpAnswer markup = localRequest(port, "GET", "//web/?q=\"><b>x&'");
  EXPECT_EQ(markup.status, 301);
  // The header carries the query as it was sent; only the HTML body replaces the quotes, angle
  // brackets and ampersand.
  EXPECT_EQ(markup.header("location"), "/web/?q=\"><b>x&'");
  EXPECT_EQ(markup.body, "<a href=\"/web/?q=&#34;&gt;&lt;b&gt;x&amp;&#39;\">Moved Permanently</a>.\n\n");
  // A clean path whose Location would pass 8 KiB is not redirected.
  EXPECT_EQ(localRequest(port, "GET", "//" + std::string(3000, '|')).status, 404);
  // Each "|" grows to the three bytes "%7C" in the Location: 3000 of them make 9000 bytes, above
  // 8192, while 2000 make about 6000 and still fit.
  EXPECT_EQ(localRequest(port, "GET", "//" + std::string(2000, '|')).status, 301);

  // A "%" without two hexadecimal digits after it is no target.
  for (std::string bad : {"/web/%", "/web/%4", "/web/%zz", "/web/%4g", "/%%41"}) {
    // In "/%%41" the first "%" is followed by another "%", so the target is refused although "%41"
    // alone would be valid.
    HttpAnswer a = localRequest(port, "GET", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, "400 Bad Request: malformed request target") << bad;
  }

  HttpAnswer page = localRequest(port, "GET", "/");
  EXPECT_NE(page.body.find("<title>Cindervale Player</title>"), std::string::npos);
  EXPECT_EQ(localRequest(port, "GET", "/web/").body, page.body);

  // The idle record before any connect.
  HttpAnswer op = localRequest(port, "GET", "/api/operation");
  // Compared as text, which also fixes the field order, the year 1 value for times not yet set and
  // the final newline.
  EXPECT_EQ(op.body,
            "{\"state\":\"idle\",\"stage\":\"idle\",\"message\":\"No preparation is running.\",\"bytesDone\":0,"
            "\"bytesTotal\":0,\"overallBytesDone\":0,\"overallBytesTotal\":0,\"startedUtc\":\"0001-01-01T00:00:00Z\","
            "\"updatedUtc\":\"0001-01-01T00:00:00Z\",\"cancellable\":false,\"phase\":0}\n");

  // The status names this program.
  HttpAnswer status = localRequest(port, "GET", "/api/status");
  ASSERT_EQ(status.status, 200);
  auto sv = json::parseWhole(status.body);
  ASSERT_TRUE(sv);
  // A literal, so it has to change together with the program's version.
  EXPECT_EQ((*sv)["launcherVersion"], "0.3.17");

  // Quit: answered first, then the program ends with 0; a second quit
  // arriving before the end is harmless.
  HttpAnswer q = quit(port);
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body, "{\"message\":\"Closing the launcher safely.\"}\n");
  expectSecurityHeaders(q, "quit");
  HttpAnswer again = quit(port);
  // Status 0 stands for no answer. Whether the second quit still meets a listening server depends
  // on timing, so both results pass.
  EXPECT_TRUE(again.status == 200 || again.status == 0) << again.status;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p->waitExit(10s), 0) << p->err();
  // The clock starts after both quits, so this bounds the rest of the shutdown more tightly than
  // the ten second wait does.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  // Equality rather than a search: the ready line is all the program may print to its output.
  EXPECT_EQ(p->out(), "Cindervale Player is ready at http://127.0.0.1:" + std::to_string(port) + "/\n");
  EXPECT_FALSE(std::filesystem::exists(sb.openedLog())) << "-open=false opens nothing";
}

TEST_F(ServeTest, StartUpAppliesTheFlagsUnderTheLockAndSavesTheConfiguration) {
  auto game = sb.root() / "Game";
  std::filesystem::create_directories(game);
  {
    auto p = start({"-api", " http://127.0.0.1:9/svc// ", "-game-dir", game.string()});
    ASSERT_EQ(quit(port).status, 200);
    ASSERT_EQ(p->waitExit(10s), 0) << p->err();
  }
  Config c = loadConfig(sb.dataDir()).value();
  EXPECT_EQ(c.apiUrl, "http://127.0.0.1:9/svc");
  EXPECT_EQ(c.gameDir, game.string());
  EXPECT_FALSE(std::filesystem::exists(sb.dataDir() / "operation.lock"));

  // An empty -api falls back to the stored origin.
  {
    // Uses the same sandbox as the run above, so the address saved there is what the empty flag
    // falls back to.
    auto p = start({"-api", ""});
    ASSERT_EQ(quit(port).status, 200);
    ASSERT_EQ(p->waitExit(10s), 0) << p->err();
  }
  EXPECT_EQ(loadConfig(sb.dataDir()).value().apiUrl, "http://127.0.0.1:9/svc");

  // With -open (the default) the page opens once the server is ready.
  {
    // Built directly because start() passes -open=false.
    ServeProcess p(sb, {"serve", "-port", std::to_string(freePort())});
    port = p.waitReady();
    ASSERT_NE(port, 0) << p.err();
    ASSERT_EQ(quit(port).status, 200);
    ASSERT_EQ(p.waitExit(10s), 0) << p.err();
    EXPECT_EQ(test::readText(sb.openedLog()), "http://127.0.0.1:" + std::to_string(port) + "/\n");
  }

  // Flag errors end the command before anything listens.
  auto r = sb.run({"serve", "-open=false", "-port", "80"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Cindervale Player: -port must be between 1024 and 65535\n");
  r = sb.run({"serve", "-open=false", "-port", "65536"});
  EXPECT_EQ(r.err, "Cindervale Player: -port must be between 1024 and 65535\n");
}

TEST_F(ServeTest, AGivenPortThatIsTakenIsNeverSubstituted) {
  // Kept in a variable so that the port stays held until the test ends.
  auto taken = platform::TcpListener::listen("127.0.0.1", 0).value();
  std::string ps = std::to_string(taken.port());
  auto r = sb.run({"serve", "-open=false", "-port", ps});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Cindervale Player: could not start the local launcher on 127.0.0.1:" + ps +
                       ": listen tcp 127.0.0.1:" + ps + ": bind: address already in use\n");
  // With -open a port held by something that is not this program is not "opened" either.
  r = sb.run({"serve", "-port", ps});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(sb.openedLog()));
}

TEST_F(ServeTest, ASecondServeOnTheSamePortOpensTheFirstInstance) {
  auto first = start();
  std::string link = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The first instance was started with -open=false, so the single line in the log comes from this
  // second command.
  auto r = sb.run({"serve", "-port", std::to_string(port)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(test::readText(sb.openedLog()), link + "\n");
  // The accepted quit also shows that the first instance kept running through the second command.
  ASSERT_EQ(quit(port).status, 200);
  EXPECT_EQ(first->waitExit(10s), 0);
}

// The default port falls back to 8790-8799. Other programs on this machine
// may hold these ports, so the test needs 8789 and 8790 free.
TEST_F(ServeTest, TheDefaultPortFallsBackOrOpensTheRunningInstance) {
  if (!portFree(8789) || !portFree(8790)) GTEST_SKIP() << "ports 8789 and 8790 are in use";
  ServeProcess first(sb, {"serve", "-open=false"});
  // No -port is given, so this is the default port. The fallback below needs it to be held by this
  // instance.
  ASSERT_EQ(first.waitReady(), 8789) << first.err();

  auto opened = sb.run({"open"});
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(test::readText(sb.openedLog()), "http://127.0.0.1:8789/\n");

  // With opening off, the second instance does not hand over to the first but takes the next port,
  // 8790.
  ServeProcess second(sb, {"serve", "-open=false"});
  EXPECT_EQ(second.waitReady(), 8790) << second.err();
  // The fixture's port is never set in this test, so both instances are closed by number.
  ASSERT_EQ(quit(8790).status, 200);
  EXPECT_EQ(second.waitExit(10s), 0);
  ASSERT_EQ(quit(8789).status, 200);
  EXPECT_EQ(first.waitExit(10s), 0);
}

// A fake instance answering /api/status with the given body.
class StatusHost {
 public:
  explicit StatusHost(std::string body, int status = 200) {
    // Body and status are captured by value because the handler runs on the server's thread after
    // the constructor's parameters are gone.
    server_.Get("/api/status", [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Binding comes first so that the port is known before the thread starts. listen_after_bind()
    // then blocks until stop(), hence the separate thread, and the wait below keeps callers, and
    // the destructor's stop(), from getting ahead of it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~StatusHost() {
    // stop() makes the listening call return, which lets join() finish. Destroying a thread that
    // was not joined would terminate the test program.
    server_.stop();
    thread_.join();
  }
  std::string link() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(ExistingLauncher, RecognisesOnlyAStatusWithALauncherVersion) {
  // The version comes first and the padding of 70000 bytes passes the 65536 byte limit, so the cut
  // loses the closing quote and brace. Finding the version early is not enough; the value has to
  // decode as a whole.
  std::string big = "{\"launcherVersion\":\"0.3.17\",\"pad\":\"" + std::string(70000, 'x') + "\"}";
  struct Case {
    std::string body;
    int status;
    bool found;
  } cases[] = {
      {"{\"launcherVersion\":\"0.3.17\"}", 200, true},
      {"{\"LauncherVersion\":\"9.9.9\",\"other\":1} trailing", 200, true},
      {"{\"launcherVersion\":\"\"}", 200, false},
      {"{\"launcherVersion\":17}", 200, false},
      {"[\"launcherVersion\"]", 200, false},
      {"{}", 200, false},
      {"{\"launcherVersion\":\"0.3.17\"}", 500, false},
      {big, 200, false},  // cut at 64 KiB, so it does not decode
  };
  for (const auto& c : cases) {
    // A new host for each case, stopped at the end of the iteration. The table shows that the
    // key's letter case and text after the object are tolerated, while an empty or numeric
    // version, or a status of 500, is not.
    StatusHost host(c.body, c.status);
    EXPECT_EQ(app::existingLauncher(host.link()), c.found) << c.body.substr(0, 60) << " " << c.status;
    // The link already ends in a slash, so this one ends in three and must give the same result.
    EXPECT_EQ(app::existingLauncher(host.link() + "//"), c.found);
  }
  // Nobody listens on this port: a failed connection counts as no launcher.
  EXPECT_FALSE(app::existingLauncher("http://127.0.0.1:" + std::to_string(freePort()) + "/"));
}

}  // namespace
}  // namespace cv
