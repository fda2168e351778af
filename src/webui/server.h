// The loopback HTTP server of the local interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/error.h"
#include "launcher/local_ui.h"
#include "platform/net.h"

namespace cv::webui {

// The most connections open at once; one more is closed as it is accepted.
inline constexpr size_t kMaxConnections = 128;
// How long a request's line and header may take to arrive, the wait for the
// next request on a kept-alive connection included.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
// How long a body being read or an answer being written may go without a
// byte moving before the connection ends.
inline constexpr std::chrono::seconds kStallTimeout{30};

// The HTTP server of the local interface: every connection is a session on
// one event loop (reading, parsing, the guard and writing), and handlers
// that may block run on a small pool of threads. Requests go through
// `admit`, then `run` (routes.h).
class LocalServer {
 public:
  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The launcher state the handlers use; set before `serve`.
  void attach(LocalUI& ui);
  // Serves on `listener` until `shutdown`. Returns once every connection has
  // ended and every handler has returned: connections still open after the
  // grace are closed and their requests' contexts end.
  Status serve(platform::TcpListener listener);
  // Serves one connection accepted elsewhere: `connected` is a connected
  // stream socket that the server now owns and treats like one its
  // listener took (the connection cap included). Returns at once; false,
  // with the socket closed, when the server is not serving.
  bool adopt(platform::SocketHandle connected);
  // Stops accepting and closes the listener and the connections that wait
  // for a request; requests in flight get the grace to finish. Does not
  // wait.
  void shutdown();
  bool running() const;
  // True when connections were still open after the grace.
  bool abandonedConnections() const;
  // Connections closed at once because `kMaxConnections` were open.
  size_t refusedConnections() const;

  std::chrono::milliseconds grace{3000};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::webui
