// The local server's memory under hostile requests: `serve` gets twenty
// requests one after another (gzip bombs that inflate to 1 GiB, 1 GiB
// chunked bodies, bodies one byte past each route's limit), each streamed
// until the server answers. Prints the idle and the peak resident memory of
// `serve` and, per request, the time from the end of the header to the
// answer's first byte. Then an endless chunk line and 1,500 connections
// that declare a body and never send it, under a descriptor limit of 1,024
// as a desktop session gives. Goals: peak under 32 MiB, every first byte
// within 50 ms, descriptors under the connection cap plus 32, and the server
// answering afterwards.
//
// Usage: bench_server_memory
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "platform/net.h"
#include "support/sandbox.h"
#include "support/serve_process.h"
#include "webui/server.h"

namespace {

using namespace cv;
using test::Framing;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1024 * kMiB;

long statusKiB(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A gzip stream of `size` zero bytes (about a thousandth of that).
std::string gzipBomb(uint64_t size) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(kMiB, '\0'), out, buf(256 << 10, '\0');
  for (uint64_t done = 0; done < size; done += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    int flush = done + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

int descriptors(int pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Sends `head` and then `more` again and again until the server closes the
// connection or `cap` bytes went out; the bytes the server took.
uint64_t sendUntilClosed(int port, const std::string& head, const std::string& more, uint64_t cap) {
  int fd = test::connectLoopback(port);
  if (fd < 0) return 0;
  uint64_t sent = 0;
  std::string pending = head;
  while (sent < cap) {
    if (pending.empty()) pending = more;
    ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
    pending.erase(0, static_cast<size_t>(n));
  }
  close(fd);
  return sent;
}

}  // namespace

int main() {
  test::Sandbox sb;
  int port = platform::TcpListener::listen("127.0.0.1", 0).value().port();
  // serve gets the descriptor limit of a desktop session; this program
  // takes more afterwards for its own connections.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  rlimit desktop = files;
  desktop.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
  setrlimit(RLIMIT_NOFILE, &desktop);
  test::ServeProcess serve(sb, {"serve", "-open=false", "-port", std::to_string(port), "-api", "http://127.0.0.1:9"});
  files.rlim_cur = std::min<rlim_t>(8192, files.rlim_max);
  setrlimit(RLIMIT_NOFILE, &files);
  port = serve.waitReady();
  if (port == 0) {
    std::cerr << "serve did not start: " << serve.err() << "\n";
    return 1;
  }
  const std::string bomb = gzipBomb(kGiB);
  const std::string ps = std::to_string(port);
  const std::string local = "Host: 127.0.0.1:" + ps + "\r\n";
  const std::string foreign = "Host: rebind.example:" + ps + "\r\n";
  auto action = [](const std::string& a) { return "X-Cindervale-Action: " + a + "\r\n"; };
  const std::string gz = "Content-Encoding: gzip\r\n";

  struct Request {
    std::string name;
    std::string head;  // request line and header fields, each ending in CRLF
    Framing framing;
    uint64_t size;
    bool bomb;
  };
  const Request requests[] = {
      {"gzip bomb, connect, foreign Host", "POST /api/connect HTTP/1.1\r\n" + foreign + action("prepare-and-join") + gz,
       Framing::length, 0, true},
      {"gzip bomb, connect, no action", "POST /api/connect HTTP/1.1\r\n" + local + gz, Framing::length, 0, true},
      {"gzip bomb, connect", "POST /api/connect HTTP/1.1\r\n" + local + action("prepare-and-join") + gz,
       Framing::length, 0, true},
      {"gzip bomb, config", "PUT /api/config HTTP/1.1\r\n" + local + action("save-game-location") + gz,
       Framing::chunked, 0, true},
      {"gzip bomb, nexus lookup", "POST /api/nexus/lookup HTTP/1.1\r\n" + local + action("lookup-nexus-metadata") + gz,
       Framing::length, 0, true},
      {"1 GiB chunked, connect", "POST /api/connect HTTP/1.1\r\n" + local + action("prepare-and-join"),
       Framing::chunked, kGiB, false},
      {"1 GiB chunked, config", "PUT /api/config HTTP/1.1\r\n" + local + action("save-game-location"), Framing::chunked,
       kGiB, false},
      {"1 GiB chunked, quit, foreign Host", "POST /api/quit HTTP/1.1\r\n" + foreign + action("close-launcher"),
       Framing::chunked, kGiB, false},
      {"1 GiB chunked, nexus lookup", "POST /api/nexus/lookup HTTP/1.1\r\n" + local + action("lookup-nexus-metadata"),
       Framing::chunked, kGiB, false},
      {"1 GiB chunked, import", "POST /api/nexus/import-direct HTTP/1.1\r\n" + local + action("import-nexus-catalog"),
       Framing::chunked, kGiB, false},
      {"1 GiB chunked, cancel (no body read)",
       "POST /api/operation/cancel HTTP/1.1\r\n" + local + action("cancel-player-operation"), Framing::chunked, kGiB,
       false},
      {"1 GiB chunked, wrong method", "DELETE /api/operation HTTP/1.1\r\n" + local, Framing::chunked, kGiB, false},
      {"limit+1, connect", "POST /api/connect HTTP/1.1\r\n" + local + action("prepare-and-join"), Framing::length, 4097,
       false},
      {"limit+1, config", "PUT /api/config HTTP/1.1\r\n" + local + action("save-game-location"), Framing::length, 4097,
       false},
      {"limit+1, player key", "POST /api/player/nexus/key HTTP/1.1\r\n" + local + action("authorize-player-nexus"),
       Framing::length, 4097, false},
      {"limit+1, player nxm", "POST /api/player/nexus/nxm HTTP/1.1\r\n" + local + action("authorize-player-nxm"),
       Framing::length, 4097, false},
      {"limit+1, nexus lookup", "POST /api/nexus/lookup HTTP/1.1\r\n" + local + action("lookup-nexus-metadata"),
       Framing::length, 16385, false},
      {"limit+1, import", "POST /api/nexus/import-direct HTTP/1.1\r\n" + local + action("import-nexus-catalog"),
       Framing::chunked, 8 * kMiB + 1, false},
      {"limit+1, archive start", "POST /api/nexus/archive/start HTTP/1.1\r\n" + local + action("acquire-nexus-archive"),
       Framing::chunked, 16385, false},
      {"limit+1, nxm hand-off", "POST /api/nexus/nxm HTTP/1.1\r\n" + local + action("receive-nxm-link"),
       Framing::length, 16385, false},
  };

  const long idleRss = statusKiB(serve.pid(), "VmRSS");
  const long idlePeak = statusKiB(serve.pid(), "VmHWM");
  std::printf("gzip bomb: %zu bytes, inflating to %llu\n", bomb.size(), static_cast<unsigned long long>(kGiB));
  std::printf("%-40s %6s %14s %12s %10s\n", "request", "status", "body sent", "first byte", "rss");
  bool allFast = true;
  for (const auto& r : requests) {
    std::string head = r.head.substr(0, r.head.size() - 2);
    auto got = test::streamRequest(port, head, r.framing, r.size, 64 << 10, r.bomb ? bomb : std::string());
    double ms = static_cast<double>(got.firstByte.count()) / 1000.0;
    allFast = allFast && ms < 50;
    std::printf("%-40s %6d %14llu %9.2f ms %7ld KiB\n", r.name.c_str(), got.answer.status,
                static_cast<unsigned long long>(got.bodySent), ms, statusKiB(serve.pid(), "VmRSS"));
  }

  // An endless chunk extension on a route that reads no body.
  const std::string chunkHead = "GET /api/status HTTP/1.1\r\n" + local + "Transfer-Encoding: chunked\r\n\r\n1;";
  uint64_t taken = sendUntilClosed(port, chunkHead, std::string(64 << 10, 'e'), 256 * kMiB);
  std::printf("%-40s %12llu bytes sent until closed %7ld KiB\n", "endless chunk extension",
              static_cast<unsigned long long>(taken), statusKiB(serve.pid(), "VmRSS"));

  // 1,500 connections that declare a body and never send it.
  const int baseDescriptors = descriptors(serve.pid());
  const std::string stalled = "GET /api/status HTTP/1.1\r\n" + local + "Content-Length: 10\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 1500; ++i) {
    int fd = test::connectLoopback(port);
    if (fd < 0) break;
    send(fd, stalled.data(), stalled.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int heldDescriptors = descriptors(serve.pid());
  const long heldThreads = statusKiB(serve.pid(), "Threads");
  size_t closedAtOnce = 0;
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (poll(&p, 1, 0) != 1) continue;
    // An end or a reset: the request's bytes were still unread.
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closedAtOnce;
  }
  std::printf("%-40s %zu opened, %zu closed by the server at once; serve: %d descriptors (%d before), %ld threads,"
              " rss %ld KiB\n",
              "1,500 stalled connections", held.size(), closedAtOnce, heldDescriptors, baseDescriptors, heldThreads,
              statusKiB(serve.pid(), "VmRSS"));
  for (int fd : held) close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int answered = test::localRequest(port, "GET", "/api/status").status;
  std::printf("a fresh connection afterwards: %d\n", answered);

  const long peak = statusKiB(serve.pid(), "VmHWM");
  const bool fewDescriptors = heldDescriptors < baseDescriptors + static_cast<int>(webui::kMaxConnections) + 32;
  std::printf("idle: rss %ld KiB (peak so far %ld KiB); after the requests: peak %ld KiB (%.1f MiB, goal < 32 MiB)\n",
              idleRss, idlePeak, peak, static_cast<double>(peak) / 1024.0);
  std::printf("every first byte within 50 ms: %s\n", allFast ? "yes" : "no");
  std::printf("descriptors under the cap of %zu plus 32: %s\n", webui::kMaxConnections, fewDescriptors ? "yes" : "no");
  return peak < 32 * 1024 && allFast && fewDescriptors && answered == 200 ? 0 : 2;
}
