/*
 * Answers TCP connections on the loopback address with one fixed byte string, from a background
 * thread. The constructor opens the listener, learns its port and starts serve(), which handles
 * one connection at a time until the destructor sets stop_.
 */
#include "support/raw_reply_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace cv::test {

RawReplyServer::RawReplyServer(std::string reply) : reply_(std::move(reply)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zero port in addr lets the kernel pick a free one; getsockname then overwrites addr with
  // the port chosen.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw reply server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawReplyServer::~RawReplyServer() {
  stop_ = true;
  // The listener may be closed only after the join, as serve() polls it; an idle thread sees stop_
  // within 50 ms.
  thread_.join();
  ::close(listener_);
}

std::string RawReplyServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawReplyServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    size_t off = 0;
    while (off < reply_.size()) {
      // MSG_NOSIGNAL turns an early hang-up by the client into an error; SIGPIPE would end the
      // test process.
      ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    // Let the client read the reply before the connection goes away.
    pollfd q{c, POLLIN, 0};
    (void)::poll(&q, 1, 1000);
    ::close(c);
  }
}

}  // namespace cv::test
