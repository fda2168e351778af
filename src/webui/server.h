// The loopback HTTP server of the local interface.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "core/error.h"
#include "platform/net.h"
#include "launcher/local_ui.h"

namespace cv::webui {

// The HTTP server of the local interface: one thread per connection, every
// request through `dispatch`.
class LocalServer {
 public:
  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The launcher state the handlers use; set before `serve`.
  void attach(LocalUI& ui);
  // Serves on `listener` until `shutdown`. Returns once the connections have
  // ended or the grace of the shutdown has passed.
  Status serve(platform::TcpListener listener);
  // Stops accepting and closes the listener; requests in flight get the
  // grace to finish. Does not wait.
  void shutdown();
  bool running() const;
  // True when connections were still open after the grace.
  bool abandonedConnections() const;

  std::chrono::milliseconds grace{3000};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::webui
