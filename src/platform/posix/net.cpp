/*
 * Opens listening TCP sockets, turns socket addresses into text and back, resolves host names and
 * tests whether an address accepts connections. A listener owns its socket until it is closed or
 * released. The address helpers build on one another: the resolver formats each result as a
 * numeric address, which is the form the connection probe takes. Sockets are created close-on-exec
 * so that child processes do not hold them open.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace cv::platform {

Result<TcpListener> TcpListener::listen(const std::string& host, int port) {
  std::string op = "listen tcp " + host + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The port is checked here because the cast above would wrap it: 65536 would become 0.
  if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return fail(Error(op + ": invalid address"));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError(op + ": socket", errno));
  // Lets a restarted server take its port while old connections linger in
  // TIME_WAIT; a socket that still listens keeps the port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Answers go out at once (accepted sockets inherit this): headers and body
  // are written separately, and Nagle's algorithm would hold the body back
  // until the client's delayed acknowledgement.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Saves errno before closing, since close may overwrite the reason for the failure.
  const auto failed = [&](const char* step) {
    int e = errno;
    ::close(fd);
    return fail(systemError(op + step, e));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(": bind");
  if (::listen(fd, SOMAXCONN) != 0) return failed(": listen");
  // With port 0 the system picks a free port, so the real number has to be read back from the
  // socket.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return failed(": getsockname");
  TcpListener l;
  l.sock_ = fd;
  l.port_ = ntohs(bound.sin_port);
  return l;
}

void closeSocket(SocketHandle s) {
  if (s != kInvalidSocket) ::close(s);
}

void TcpListener::close() {
  // The handle is cleared as it is closed, so the destructor or a second call finds nothing to do.
  if (sock_ != kInvalidSocket) ::close(std::exchange(sock_, kInvalidSocket));
}

// Reads the family first and then views the same memory as that family's type, so the pointer must
// lead to a complete address. Ports are stored in network byte order and converted.
SocketEndpoint describeSocketAddress(const void* sockaddr) {
  SocketEndpoint out;
  char host[INET6_ADDRSTRLEN] = {0};
  const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
  if (sa->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(sockaddr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    out.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sockaddr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    out.port = ntohs(in6->sin6_port);
  }
  out.host = host;
  return out;
}

// Compares the parsed bytes, not the text: ::1 equals 0:0:0:0:0:0:0:1. Addresses of different
// families are never equal, and text that does not parse equals nothing, not even itself.
bool sameNumericAddress(const std::string& a, const std::string& b) {
  unsigned char x[16] = {0}, y[16] = {0};
  if (::inet_pton(AF_INET, a.c_str(), x) == 1)
    return ::inet_pton(AF_INET, b.c_str(), y) == 1 && std::equal(x, x + 4, y);
  if (::inet_pton(AF_INET6, a.c_str(), x) == 1) {
    return ::inet_pton(AF_INET6, b.c_str(), y) == 1 && std::equal(x, x + 16, y);
  }
  return false;
}

SocketHandle openSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kInvalidSocket : fd;
}

Result<std::vector<std::string>> lookupHostAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail(Error("lookup " + host + ": " + ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    std::string s = describeSocketAddress(a->ai_addr).host;
    // A linear search keeps the resolver's order, which a set would lose.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  ::freeaddrinfo(res);
  return out;
}

Status probeTcpConnect(const std::string& address, int port, std::chrono::milliseconds timeout,
                       const std::function<Status()>& stopped) {
  std::string op = "dial tcp " + (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                   std::to_string(port);
  // Large enough for both families. Whichever parse succeeds fills in the family, which then also
  // selects the kind of socket.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (port < 0 || port > 65535) return fail(Error(op + ": invalid port"));
  if (::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return fail(Error(op + ": invalid address"));
  }
  // Asked once before any socket exists, so a caller that has already stopped causes no traffic.
  if (stopped) {
    if (auto st = stopped(); !st) return st;
  }
  // Non-blocking, so that connect returns at once and the wait below can keep to the timeout and
  // ask stopped.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(systemError(op + ": socket", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  // EINPROGRESS means the connection is still being set up; any other error is final.
  if (errno != EINPROGRESS) return fail(systemError(op + ": connect", errno));
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stopped) {
      if (auto st = stopped(); !st) return st;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(Error(op + ": i/o timeout"));
    pollfd p{fd, POLLOUT, 0};
    // Waits at most 50 ms at a time: with 120 ms left, the waits are up to 50, 50 and 20 ms,
    // followed by the timeout error.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(systemError(op + ": poll", errno));
    if (rc > 0) break;
  }
  // The socket also becomes ready when the connection fails, for example when it is refused; the
  // pending socket error tells the two apart.
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) return fail(systemError(op + ": connect", soerr));
  return {};
}

}  // namespace cv::platform
