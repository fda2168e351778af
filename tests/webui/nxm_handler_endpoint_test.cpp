// The nxm:// handler registration through the real program in a sandboxed
// home, and a link opened with xdg-open there reaching a running instance
// through the registered program's nxm command.
#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>
#include <thread>

#include "core/json.h"
#include "platform/net.h"
#include "support/sandbox.h"
#include "support/serve_process.h"
#include "app/serve.h"
#include "webui/server.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::localRequest;

int freePort() { return platform::TcpListener::listen("127.0.0.1", 0).value().port(); }

class NXMHandlerEndpoint : public ::testing::Test {
 protected:
  // Starts `program` (the program binary or a copy) as the local server.
  void start(const std::string& program = test::playerBinary()) {
    serve = std::make_unique<test::ServeProcess>(
        sb,
        std::vector<std::string>{"serve", "-open=false", "-port", std::to_string(freePort()), "-api",
                                 "http://127.0.0.1:9"},
        program);
    port = serve->waitReady();
    ASSERT_NE(port, 0) << serve->err();
  }
  void TearDown() override {
    if (!port) return;
    localRequest(port, "POST", "/api/quit", {{"X-Cindervale-Action", "close-launcher"}});
    serve->waitExit(10s);
  }
  test::HttpAnswer registerHandler(const std::string& action = "register-nexus-handler") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!action.empty()) headers.emplace_back("X-Cindervale-Action", action);
    return localRequest(port, "POST", "/api/nexus/handler/register", headers);
  }
  fs::path desktopFile() {
    return fs::path(sb.env().at("XDG_DATA_HOME")) / "applications" / "cindervale-player-nxm.desktop";
  }

  test::Sandbox sb;
  std::unique_ptr<test::ServeProcess> serve;
  int port = 0;
};

TEST_F(NXMHandlerEndpoint, MethodAndActionAreChecked) {
  start();
  auto get = localRequest(port, "GET", "/api/nexus/handler/register");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");
  for (const char* action : {"", "Register-Nexus-Handler", "receive-nxm-link"}) {
    auto refused = registerHandler(action);
    EXPECT_EQ(refused.status, 403) << action;
    EXPECT_EQ(refused.body, "{\"error\":\"the local launcher rejected an untrusted browser action\"}\n");
  }
  EXPECT_FALSE(fs::exists(desktopFile()));
}

TEST_F(NXMHandlerEndpoint, AFailedRegistrationAnswers501) {
  // No home folder to register in.
  sb.env().erase("HOME");
  sb.env().erase("XDG_DATA_HOME");
  start();
  auto a = registerHandler();
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.body,
            "{\"error\":\"could not save the per-user Nexus handler: HOME does not name this user's home folder\"}\n");
}

// A fake running instance on a socket bound beforehand.
struct HandOffInstance : httplib::Server {
  bool serveOn(platform::SocketHandle sock) {
    svr_sock_ = sock;
    return listen_after_bind();
  }
};

// The lowest port of 8789-8799 that can be taken, with no launcher on the
// ports before it (the nxm command would hand the link to that one first).
std::optional<platform::TcpListener> firstFreeHandOffPort() {
  for (int p = 8789; p <= 8799; ++p) {
    if (auto l = platform::TcpListener::listen("127.0.0.1", p)) return std::move(*l);
    if (app::existingLauncher("http://127.0.0.1:" + std::to_string(p) + "/")) return std::nullopt;
  }
  return std::nullopt;
}

TEST_F(NXMHandlerEndpoint, XdgOpenHandsALinkToTheRunningInstance) {
  if (!fs::exists("/usr/bin/xdg-open") || !fs::exists("/usr/bin/gio")) {
    GTEST_SKIP() << "scripts/install-deps installs xdg-utils and libglib2.0-bin";
  }
  // The program at a path with a blank.
  fs::path program = sb.root() / "Cindervale Player" / "cindervale-player";
  fs::create_directories(program.parent_path());
  std::error_code ec;
  fs::create_hard_link(test::playerBinary(), program, ec);
  if (ec) fs::copy_file(test::playerBinary(), program);
  start(program.string());

  auto a = registerHandler();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            "{\"ok\":true,\"message\":\"Cindervale Player is now the per-user handler for Nexus Download with Manager "
            "links.\"}\n");
  const std::string entry = test::readText(desktopFile());
  EXPECT_NE(entry.find("\nExec=\"" + program.string() + "\" nxm %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/nxm;\n"), std::string::npos) << entry;
  EXPECT_NE(test::readText(fs::path(sb.env().at("XDG_CONFIG_HOME")) / "mimeapps.list")
                .find("x-scheme-handler/nxm=cindervale-player-nxm.desktop"),
            std::string::npos);

  // A running instance on the ports the nxm command looks at.
  auto listener = firstFreeHandOffPort();
  if (!listener) GTEST_SKIP() << "no free port in 8789-8799 ahead of other launchers";
  const int instancePort = listener->port();
  std::mutex mu;
  std::vector<std::string> handOffs;
  HandOffInstance instance;
  instance.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"launcherVersion":"0.3.17"})", "application/json");
  });
  instance.Post("/api/nexus/nxm", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    handOffs.push_back(req.get_header_value("X-Cindervale-Action") + " " + req.body);
    res.set_content(R"({"state":"running","stage":"authorizing"})", "application/json");
  });
  std::thread serving([&instance, sock = listener->release()] { instance.serveOn(sock); });
  while (!instance.is_running()) std::this_thread::sleep_for(1ms);

  // The browser hands the link to the desktop's opener (GNOME's, through
  // gio; no session bus or display is needed for a scheme handler).
  const std::string link = "nxm://7daystodie/mods/1234/files/5678?key=one-time-key&expires=1700000000&user_id=9";
  auto env = sb.env();
  env["DISPLAY"] = ":99";
  env["XDG_CURRENT_DESKTOP"] = "GNOME";
  auto opened = test::runProcess("/usr/bin/xdg-open", {link}, env);
  EXPECT_EQ(opened.exitCode, 0) << opened.err;

  bool reached = false;
  for (int i = 0; i < 300 && !reached; ++i) {
    {
      std::lock_guard lk(mu);
      reached = !handOffs.empty();
    }
    if (!reached) std::this_thread::sleep_for(100ms);
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(handOffs.size(), 1u);
    const std::string prefix = "receive-nxm-link ";
    ASSERT_TRUE(handOffs[0].starts_with(prefix)) << handOffs[0];
    EXPECT_EQ(json::parseWhole(handOffs[0].substr(prefix.size())).value(), json::Value({{"url", link}}));
  }
  // The nxm command then shows that instance's owner view.
  const std::string view = "http://127.0.0.1:" + std::to_string(instancePort) + "/?view=nexus\n";
  std::string log;
  for (int i = 0; i < 200 && log.find(view) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = test::readText(sb.openedLog());
  }
  EXPECT_NE(log.find(view), std::string::npos) << log;
  instance.stop();
  serving.join();
}

}  // namespace
}  // namespace cv
