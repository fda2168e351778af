// Listening TCP sockets for the loopback server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace cv::platform {

#ifdef _WIN32
using SocketHandle = uintptr_t;  // SOCKET
inline constexpr SocketHandle kInvalidSocket = ~static_cast<uintptr_t>(0);
#else
using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;
#endif

// A bound and listening TCP socket, closed on destruction unless released.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener() { close(); }
  TcpListener(TcpListener&& other) noexcept : sock_(other.sock_), port_(other.port_) { other.sock_ = kInvalidSocket; }
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on the IPv4 address `host` ("127.0.0.1") and `port` with the
  // system's largest backlog; accepted connections send without delay. The error reads like
  // "listen tcp 127.0.0.1:8789: bind: address already in use".
  static Result<TcpListener> listen(const std::string& host, int port);

  bool valid() const { return sock_ != kInvalidSocket; }
  SocketHandle native() const { return sock_; }
  int port() const { return port_; }
  // Gives up ownership; the caller closes the socket.
  SocketHandle release();
  void close();

 private:
  SocketHandle sock_ = kInvalidSocket;
  int port_ = 0;
};

// Closes a socket this program owns.
void closeSocket(SocketHandle s);

// The numeric host and the port of a socket address (IPv4 or IPv6); an
// empty host for other families.
struct SocketEndpoint {
  std::string host;
  int port = 0;
};
SocketEndpoint describeSocketAddress(const void* sockaddr);

// Whether two numeric addresses are the same address.
bool sameNumericAddress(const std::string& a, const std::string& b);

// A new unconnected socket (for an HTTP client's own connection setup),
// not inherited by child processes; kInvalidSocket on failure.
SocketHandle openSocket(int family, int type, int protocol);

// The numeric addresses (IPv4 and IPv6) the system resolver gives for
// `host`, in the resolver's order, without repeats.
Result<std::vector<std::string>> lookupHostAddresses(const std::string& host);

// Opens a TCP connection to the numeric `address` and `port` within
// `timeout`, then closes it: tells whether the address answers. While it
// waits it asks `stopped` every 50 ms; an error from it ends the wait.
Status probeTcpConnect(const std::string& address, int port, std::chrono::milliseconds timeout,
                       const std::function<Status()>& stopped = {});

}  // namespace cv::platform
