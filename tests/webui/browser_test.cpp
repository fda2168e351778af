// A page from another origin, in Debian's Chromium, tries to drive the local
// server: every attempt must fail and nothing may change. The same holds for
// a page served under a name that resolves to the loopback address (DNS
// rebinding), which the Host check refuses.
#include <gtest/gtest.h>

#include <httplib.h>

#include <regex>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/sha256.h"
#include "support/fake_service.h"
#include "support/sandbox.h"
#include "platform/net.h"
#include "support/serve_process.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

// The other origin: a plain page on its own loopback port.
class OtherOrigin {
 public:
  OtherOrigin() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>elsewhere</title><body></body>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~OtherOrigin() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(BrowserSecurity, PagesFromOtherOriginsCannotDriveTheLocalServer) {
  std::string script = std::string(CV_SOURCE_DIR) + "/tests/browser/cross_origin.mjs";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "scripts/install-deps installs chromium";
  ASSERT_TRUE(std::filesystem::exists(std::string(CV_SOURCE_DIR) + "/tests/node_modules/playwright-core"))
      << "scripts/install-deps installs playwright-core";

  test::FakeService svc;
  svc.reply("/api/player-servers/cinder/alpha", 200, "{}");
  test::Sandbox sb;
  int port = 0;
  {
    auto l = platform::TcpListener::listen("127.0.0.1", 0);
    port = l.value().port();
  }
  test::ServeProcess serve(sb, {"serve", "-open=false", "-port", std::to_string(port), "-api", svc.url()});
  ASSERT_EQ(serve.waitReady(), port) << serve.err();
  std::string configBefore = test::readText(sb.dataDir() / "config.json");
  OtherOrigin other;

  json::Value cfg;
  cfg["target"] = "http://127.0.0.1:" + std::to_string(port);
  cfg["evil"] = other.url();
  cfg["rebound"] = "http://rebound.test:" + std::to_string(port);
  cfg["profile"] = (sb.root() / "chromium-profile").string();
  std::map<std::string, std::string> env{{"HOME", sb.home().string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto r = test::runProcess("/usr/bin/node", {script, cfg.dump()}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto result = json::parseWhole(r.out);
  ASSERT_TRUE(result) << r.out;

  // Across origins nothing can be read, and whatever reached the server was refused.
  for (const auto& a : (*result)["crossSite"]) {
    std::string name = a["name"];
    if (a["outcome"] == "answered") {
      EXPECT_EQ(a["type"], "opaque") << name << ": only no-cors requests get an (unreadable) answer";
      EXPECT_EQ(a["status"], 0) << name;
      EXPECT_EQ(a["body"], "") << name;
    } else {
      EXPECT_EQ(a["outcome"], "blocked") << name;
    }
  }
  EXPECT_EQ((*result)["crossSite"].size(), 8u);
  int reached = 0;
  for (const auto& s : (*result)["seen"]) {
    std::string url = s["url"];
    if (s["method"] == "POST" && url.starts_with("http://127.0.0.1:")) ++reached;
    if (s["method"] != "GET") {
      EXPECT_TRUE(s["status"] == 403 || s["status"] == 405) << s.dump();
    }
  }

  EXPECT_GE(reached, 3) << "the no-cors requests and the form reached the server and were refused";

  // Under a rebound name the Host check refuses the page and every request.
  EXPECT_EQ((*result)["rebound"]["page"]["status"], 403);
  EXPECT_EQ((*result)["rebound"]["page"]["body"], "Cindervale Player accepts only local browser requests.\n");
  ASSERT_EQ((*result)["rebound"]["requests"].size(), 3u);
  for (const auto& q : (*result)["rebound"]["requests"]) {
    EXPECT_EQ(q["status"], 403) << q.dump();
    EXPECT_EQ(q["body"], "Cindervale Player accepts only local browser requests.\n") << q.dump();
  }

  // Nothing changed: no preparation started, the server still runs, the
  // configuration is as it was.
  EXPECT_EQ(svc.requestCount("/api/player-servers/cinder/alpha"), 0u);
  auto op = test::localRequest(port, "GET", "/api/operation");
  ASSERT_EQ(op.status, 200) << "the server still runs";
  EXPECT_EQ(json::parseWhole(op.body).value()["state"], "idle");
  EXPECT_EQ(test::readText(sb.dataDir() / "config.json"), configBefore);
  EXPECT_EQ(serve.waitExit(0ms), -1);

  ASSERT_EQ(test::localRequest(port, "POST", "/api/quit", {{"X-Cindervale-Action", "close-launcher"}}).status, 200);
  EXPECT_EQ(serve.waitExit(10s), 0);
}

// The three page files carry an entity tag taken from their content and
// "no-cache", so a reopened page asks again and gets a 304 without the body.
TEST(PageFiles, EntityTagsLetAReopenedPageRevalidate) {
  test::FakeService svc;
  test::Sandbox sb;
  int port = 0;
  {
    auto l = platform::TcpListener::listen("127.0.0.1", 0);
    port = l.value().port();
  }
  test::ServeProcess serve(sb, {"serve", "-open=false", "-port", std::to_string(port), "-api", svc.url()});
  ASSERT_EQ(serve.waitReady(), port) << serve.err();

  std::set<std::string> tags;
  for (const char* file : {"/", "/web/player.css", "/web/player.js"}) {
    SCOPED_TRACE(file);
    auto full = test::localRequest(port, "GET", file);
    ASSERT_EQ(full.status, 200);
    std::string tag = full.header("etag");
    ASSERT_TRUE(std::regex_match(tag, std::regex("\"[0-9a-f]{32}\""))) << tag;
    EXPECT_EQ(tag, "\"" + sha256Hex(full.body).substr(0, 32) + "\"") << "the tag follows the content";
    EXPECT_EQ(full.header("cache-control"), "no-cache");
    EXPECT_EQ(test::localRequest(port, "GET", file).header("etag"), tag) << "the same tag every time";
    tags.insert(tag);

    const std::string other = "\"0123456789abcdef0123456789abcdef\"";
    struct Case {
      std::string method;
      std::string ifNoneMatch;
      int status;
    };
    for (const Case& c : std::vector<Case>{
             {"GET", tag, 304},
             {"GET", "W/" + tag, 304},
             {"GET", other + ", " + tag, 304},
             {"GET", other + ",W/" + tag + " ", 304},
             {"GET", "*", 304},
             {"HEAD", tag, 304},
             {"GET", other, 200},
             {"GET", tag.substr(0, tag.size() - 2) + "\"", 200},
             {"GET", "", 200},
             {"POST", tag, 200},
         }) {
      SCOPED_TRACE(c.method + " If-None-Match: " + c.ifNoneMatch);
      auto a = test::localRequest(port, c.method, file, {{"If-None-Match", c.ifNoneMatch}});
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.header("etag"), tag);
      EXPECT_EQ(a.header("cache-control"), "no-cache");
      EXPECT_TRUE(a.has("content-security-policy")) << "the guard's headers on every answer";
      if (c.status == 304) {
        EXPECT_EQ(a.body, "");
      } else if (c.method == "GET") {
        EXPECT_EQ(a.body, full.body);
      }
    }
  }
  EXPECT_EQ(tags.size(), 3u) << "one tag per file";
  // Answers go out as they are, whatever the browser accepts: compressing
  // them anew for every request cost more time than loopback bytes.
  for (const char* target : {"/web/player.js", "/api/operation"}) {
    auto a = test::localRequest(port, "GET", target, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_FALSE(a.has("content-encoding")) << target << ": " << a.header("content-encoding");
    EXPECT_EQ(a.body, test::localRequest(port, "GET", target).body) << target;
  }
  // Anything else keeps its answer: no tag on the API or on a missing file.
  EXPECT_FALSE(test::localRequest(port, "GET", "/api/operation").has("etag"));
  auto missing = test::localRequest(port, "GET", "/web/missing.js", {{"If-None-Match", "*"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.has("etag"));

  ASSERT_EQ(test::localRequest(port, "POST", "/api/quit", {{"X-Cindervale-Action", "close-launcher"}}).status, 200);
  EXPECT_EQ(serve.waitExit(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace cv
