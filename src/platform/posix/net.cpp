#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace cv::platform {

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    sock_ = other.sock_;
    port_ = other.port_;
    other.sock_ = kInvalidSocket;
  }
  return *this;
}

Result<TcpListener> TcpListener::listen(const std::string& host, int port) {
  std::string op = "listen tcp " + host + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return fail(systemError(op + ": bind", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail(systemError(op + ": listen", e));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(systemError(op + ": getsockname", e));
  }
  TcpListener l;
  l.sock_ = fd;
  l.port_ = ntohs(bound.sin_port);
  return l;
}

SocketHandle TcpListener::release() {
  SocketHandle s = sock_;
  sock_ = kInvalidSocket;
  return s;
}

void TcpListener::close() {
  if (sock_ != kInvalidSocket) {
    ::close(sock_);
    sock_ = kInvalidSocket;
  }
}

}  // namespace cv::platform
