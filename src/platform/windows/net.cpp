/*
 * Opens listening sockets, resolves names and tests whether a TCP port answers, all through
 * Winsock. The functions that create a socket or look up a name call startWinsock first, because
 * those calls fail before it has run. Addresses travel as numeric text: lookupHostAddresses
 * produces it through describeSocketAddress, and probeTcpConnect accepts nothing else. Errors from
 * listening and probing start with the operation and address and, where a system call failed, name
 * that step.
 */
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/windows/win.h"

namespace cv::platform {

namespace {

// Winsock is started once per process and left running until it exits.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// The default code is read at the call. A caller that makes another Winsock call after the
// failure, such as closesocket, has to save the code first and pass it in.
Error socketError(const std::string& op, int code = WSAGetLastError()) {
  return win::error(op, static_cast<DWORD>(code));
}

}  // namespace

Result<TcpListener> TcpListener::listen(const std::string& host, int port) {
  startWinsock();
  std::string op = "listen tcp " + host + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  // The cast above wraps a port outside 16 bits, 65536 becoming 0, so this check has to come
  // before the address is used. The host must be dotted IPv4 text: a name such as "localhost" or
  // an IPv6 address is refused here.
  if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return fail(Error(op + ": invalid address"));
  }
  SOCKET s =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(socketError(op + ": socket"));
  // Windows lets SO_REUSEADDR take a port that another program listens on;
  // exclusive use makes a taken port fail to bind, as on POSIX systems.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  // Answers go out at once (accepted sockets inherit this).
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // From here on the socket is open and not yet owned by a TcpListener, so each failing step
  // closes it. The error code is saved first, since closesocket may overwrite it.
  const auto failed = [&](const char* step) {
    int e = WSAGetLastError();
    ::closesocket(s);
    return fail(socketError(op + step, e));
  };
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(": bind");
  if (::listen(s, SOMAXCONN) != 0) return failed(": listen");
  // Port 0 asks the system to choose a free port, so the port stored below is the one actually
  // bound, not the one requested.
  sockaddr_in bound{};
  int len = sizeof bound;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return failed(": getsockname");
  TcpListener l;
  l.sock_ = static_cast<SocketHandle>(s);
  l.port_ = ntohs(bound.sin_port);
  return l;
}

void closeSocket(SocketHandle s) {
  if (s != kInvalidSocket) ::closesocket(static_cast<SOCKET>(s));
}

void TcpListener::close() {
  // The exchange empties sock_ as it closes, so a second call does nothing and cannot close an
  // unrelated socket that has since received the same value.
  if (sock_ != kInvalidSocket) ::closesocket(static_cast<SOCKET>(std::exchange(sock_, kInvalidSocket)));
}

// The family field decides how the rest is read, so the pointer must lead to a complete address of
// that family. For families other than IPv4 and IPv6 the host stays empty. An IPv6 scope is not
// part of the text.
SocketEndpoint describeSocketAddress(const void* sockaddr) {
  SocketEndpoint out;
  char host[INET6_ADDRSTRLEN] = {0};
  const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
  if (sa->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(sockaddr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    out.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sockaddr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    out.port = ntohs(in6->sin6_port);
  }
  out.host = host;
  return out;
}

bool sameNumericAddress(const std::string& a, const std::string& b) {
  unsigned char x[16] = {0}, y[16] = {0};
  if (inet_pton(AF_INET, a.c_str(), x) == 1) return inet_pton(AF_INET, b.c_str(), y) == 1 && std::equal(x, x + 4, y);
  if (inet_pton(AF_INET6, a.c_str(), x) == 1) {
    return inet_pton(AF_INET6, b.c_str(), y) == 1 && std::equal(x, x + 16, y);
  }
  return false;
}

// The caller owns the result and ends it with closeSocket. On failure no Error is built; the
// caller gets kInvalidSocket.
SocketHandle openSocket(int family, int type, int protocol) {
  startWinsock();
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

Result<std::vector<std::string>> lookupHostAddresses(const std::string& host) {
  startWinsock();
  addrinfoW hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfoW* res = nullptr;
  int rc = GetAddrInfoW(win::wide(host).c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail(Error("lookup " + host + ": " + win::errorText(static_cast<DWORD>(rc))));
  std::vector<std::string> out;
  for (addrinfoW* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    std::string s = describeSocketAddress(a->ai_addr).host;
    // Repeated addresses are dropped by their text, keeping the first, so the resolver's order of
    // preference survives.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  FreeAddrInfoW(res);
  return out;
}

// Connects only to learn whether the port accepts; the connection is closed again before
// returning. An empty `stopped` is allowed; otherwise its failure ends the probe and is returned
// unchanged.
Status probeTcpConnect(const std::string& address, int port, std::chrono::milliseconds timeout,
                       const std::function<Status()>& stopped) {
  startWinsock();
  // A colon marks IPv6, which needs brackets to set the port apart: "::1" and 443 give "dial tcp
  // [::1]:443".
  std::string op = "dial tcp " + (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                   std::to_string(port);
  sockaddr_storage ss{};
  int len = 0;
  // Both pointers view the same zeroed storage, which is large enough for either family. The parse
  // that succeeds fixes the family and the length that connect receives.
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (port < 0 || port > 65535) return fail(Error(op + ": invalid port"));
  if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<u_short>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<u_short>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return fail(Error(op + ": invalid address"));
  }
  if (stopped) {
    if (auto st = stopped(); !st) return st;
  }
  SOCKET s = WSASocketW(ss.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(socketError(op + ": socket"));
  // Closes the socket on every return below. Error codes are read while the return value is built,
  // before this destructor runs.
  struct Closer {
    SOCKET s;
    ~Closer() { ::closesocket(s); }
  } closer{s};
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  // On a nonblocking socket WSAEWOULDBLOCK means the attempt is under way; other codes are final.
  if (int e = WSAGetLastError(); e != WSAEWOULDBLOCK) return fail(socketError(op + ": connect", e));
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stopped) {
      if (auto st = stopped(); !st) return st;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than one counts as expired. A timeout of
    // 0 therefore succeeds only if connect finished at once.
    if (left.count() <= 0) return fail(Error(op + ": i/o timeout"));
    // select() reports a refused connection in the exception set (WSAPoll
    // does not on older Windows versions).
    fd_set writable, failed;
    // select overwrites the sets with its results, so they are filled anew each round.
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // Waits are cut to 50 ms so that `stopped` is asked often. With 120 ms left, step is 50 and tv
    // holds 0 s and 50000 µs.
    auto step = std::min<int64_t>(left.count(), 50);
    timeval tv{static_cast<long>(step / 1000), static_cast<long>((step % 1000) * 1000)};
    int rc = ::select(0, nullptr, &writable, &failed, &tv);
    if (rc == SOCKET_ERROR) return fail(socketError(op + ": select"));
    if (rc > 0) break;
  }
  // Either set may have ended the loop, so the socket's own error decides: 0 means connected,
  // otherwise it is the reason the connect failed.
  int soerr = 0;
  int sl = sizeof soerr;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl);
  if (soerr != 0) return fail(socketError(op + ": connect", soerr));
  return {};
}

}  // namespace cv::platform
