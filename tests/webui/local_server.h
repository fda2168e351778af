// The local server in the test process: a LocalUI whose probe and times a
// test can replace, served by the real HTTP server on a free loopback port.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "platform/net.h"
#include "support/sandbox.h"
#include "support/serve_process.h"
#include "launcher/local_ui.h"
#include "webui/server.h"

namespace cv::test {

class InProcessServer {
 public:
  // `configure` runs on the LocalUI before anything is served.
  explicit InProcessServer(const std::filesystem::path& dataDir, std::string api = "http://127.0.0.1:9",
                           const std::function<void(webui::LocalUI&)>& configure = {}) {
    ui = std::make_unique<webui::LocalUI>(dataDir, std::move(api), [this] {
      ++shutdowns;
      server.shutdown();
    });
    if (configure) configure(*ui);
    server.attach(*ui);
    auto l = platform::TcpListener::listen("127.0.0.1", 0);
    port = l.value().port();
    thread = std::thread([this, l = std::move(*l)]() mutable {
      served = server.serve(std::move(l));
      stopped.set_value();
    });
    while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stoppedFuture = stopped.get_future();
  }
  ~InProcessServer() {
    if (stoppedFuture.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ui->quit();
    }
    thread.join();
    ui.reset();
  }
  // Whether serving has ended within `timeout`.
  bool waitStopped(std::chrono::milliseconds timeout) {
    return stoppedFuture.wait_for(timeout) == std::future_status::ready;
  }
  HttpAnswer get(const std::string& target) { return localRequest(port, "GET", target); }
  HttpAnswer post(const std::string& target, const std::string& action, const std::string& body = "") {
    return localRequest(port, "POST", target, {{"X-Cindervale-Action", action}}, body);
  }

  webui::LocalServer server;
  std::unique_ptr<webui::LocalUI> ui;
  std::atomic<int> shutdowns{0};
  int port = 0;
  Status served;

 private:
  std::thread thread;
  std::promise<void> stopped;
  std::future<void> stoppedFuture;
};

}  // namespace cv::test
