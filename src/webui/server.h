// The loopback HTTP server and the serve command's start-up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "core/error.h"
#include "platform/net.h"
#include "webui/local_ui.h"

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

struct ServeOptions {
  std::string api;
  std::string gameDir;
  int port = 8789;
  bool open = true;
};

inline constexpr int kDefaultPort = 8789;

// Whether a Cindervale Player answers at the page link: GET <link>/api/status
// within 1.5 seconds, status 200, and a JSON object (read through 64 KiB)
// whose launcherVersion is a non-empty text.
bool existingLauncher(const std::string& pageLink);

// The serve command after its flags were parsed: runs the local interface
// until it is closed from the page.
Status runServe(const ServeOptions& options, std::ostream& out);

}  // namespace cv::webui
