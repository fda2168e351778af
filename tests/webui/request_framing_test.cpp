// The server decides from the request line and header alone, reads a body
// only through its route's limit and never decodes one: hostile requests
// against the real program over plain sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "core/json.h"
#include "platform/net.h"
#include "state/config.h"
#include "support/sandbox.h"
#include "support/serve_process.h"
#include "webui/local_server.h"
#include "webui/routes.h"
#include "webui/server.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::Framing;
using test::ServeProcess;
using test::StreamedAnswer;

constexpr const char* kForeign = "403 Cindervale Player accepts only local browser requests.\n";
constexpr const char* kUntrusted = "{\"error\":\"the local launcher rejected an untrusted browser action\"}\n";
constexpr const char* kTooLarge = "{\"error\":\"http: request body too large\"}\n";

constexpr uint64_t kMiB = 1 << 20;

int freePort() { return platform::TcpListener::listen("127.0.0.1", 0).value().port(); }

// What a row may change: the connect operation's start time and the stored
// game folder.
struct Effects {
  std::string operationStarted;
  std::string gameDir;
  bool operator==(const Effects&) const = default;
};

class RequestFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    serve = std::make_unique<ServeProcess>(
        sb, std::vector<std::string>{"serve", "-open=false", "-port", std::to_string(freePort()), "-api",
                                     "http://127.0.0.1:9"});
    port = serve->waitReady();
    ASSERT_NE(port, 0) << serve->err();
  }
  Effects effects() {
    Effects e;
    auto op = json::parseWhole(test::localRequest(port, "GET", "/api/operation").body);
    if (op) e.operationStarted = (*op)["startedUtc"].get<std::string>();
    if (auto c = loadConfig(sb.dataDir())) e.gameDir = c->gameDir;
    return e;
  }
  test::Sandbox sb;
  std::unique_ptr<ServeProcess> serve;
  int port = 0;
};

TEST_F(RequestFraming, RefusalsComeFromTheHeaderAndBodiesStopAtTheRouteLimit) {
  const std::string ps = std::to_string(port);
  const std::string local = "127.0.0.1:" + ps;
  const std::string foreign = "rebind.example:" + ps;
  enum class Ran { nothing, connect, config };
  struct Row {
    std::string method, path, host, action;
    std::string extra;  // further header lines, each ending in CRLF
    Framing framing;
    uint64_t size;
    int status;
    std::string body;  // "*": any; otherwise the exact body (kForeign: the 403 text)
    Ran ran;
    bool closed;
    uint64_t limit;  // the most the server may read of the body
  };
  const std::string gzip = "Content-Encoding: gzip\r\n";
  const uint64_t big = 64 * kMiB;
  const Row rows[] = {
      // A foreign Host, a missing action, an encoded body: refused before the body.
      {"POST", "/api/connect", foreign, "prepare-and-join", gzip, Framing::length, big, 403, kForeign, Ran::nothing,
       true, 0},
      {"POST", "/api/connect", local, "", gzip, Framing::length, big, 403, kUntrusted, Ran::nothing, true, 0},
      {"POST", "/api/connect", local, "prepare-and-join", gzip, Framing::length, big, 415, "*", Ran::nothing, true, 0},
      {"POST", "/api/connect", local, "prepare-and-join", gzip, Framing::chunked, big, 415, "*", Ran::nothing, true, 0},
      {"POST", "/api/quit", foreign, "close-launcher", "", Framing::chunked, big, 403, kForeign, Ran::nothing, true, 0},
      {"POST", "/api/quit", local, "close-launcher", "Content-Encoding: deflate, identity\r\n", Framing::length, 10,
       415, "*", Ran::nothing, true, 0},
      {"GET", "/api/status", "[::1]:80:90", "", "", Framing::none, 0, 403, kForeign, Ran::nothing, false, 0},
      {"DELETE", "/api/operation", local, "", "", Framing::chunked, big, 405, "", Ran::nothing, true, 0},
      {"PUT", "/api/config", local, "Save-Game-Location", "", Framing::length, big, 403, kUntrusted, Ran::nothing, true,
       0},
      // Over the limit, with a length or chunked: the route's own answer at
      // the first byte past it.
      {"POST", "/api/connect", local, "prepare-and-join", "", Framing::chunked, big, 400, kTooLarge, Ran::nothing, true,
       4096},
      {"POST", "/api/connect", local, "prepare-and-join", "", Framing::length, 4097, 400, kTooLarge, Ran::nothing, true,
       4096},
      {"POST", "/api/connect", local, "prepare-and-join", "", Framing::chunked, 4097, 400, kTooLarge, Ran::nothing,
       true, 4096},
      {"PUT", "/api/config", local, "save-game-location", "", Framing::length, 1 * kMiB, 400, kTooLarge, Ran::nothing,
       true, 4096},
      {"PUT", "/api/config", local, "save-game-location", "", Framing::chunked, big, 400, kTooLarge, Ran::nothing, true,
       4096},
      {"POST", "/api/nexus/lookup", local, "lookup-nexus-metadata", "", Framing::chunked, big, 400,
       "{\"error\":\"invalid Nexus lookup request: http: request body too large\"}\n", Ran::nothing, true, 16384},
      // The import route's limit is 8 MiB; unpaired, it answers 401 first.
      {"POST", "/api/nexus/import-direct", local, "import-nexus-catalog", "", Framing::chunked, big, 401, "*",
       Ran::nothing, true, 8 * kMiB},
      // Framings that leave the body's end unknown.
      {"POST", "/api/connect", local, "prepare-and-join", "Transfer-Encoding: gzip, chunked\r\n", Framing::none, 0, 501,
       "*", Ran::nothing, true, 0},
      {"POST", "/api/connect", local, "prepare-and-join", "Content-Length: 5\r\n", Framing::chunked, big, 400, "*",
       Ran::nothing, true, 0},
      // A route that reads no body runs and answers as it ran; a large body
      // it ignores ends the connection, a small one does not.
      {"POST", "/api/operation/cancel", local, "cancel-player-operation", "", Framing::length, 9 * kMiB, 200,
       "{\"cancelled\":false}\n", Ran::nothing, true, webui::kIgnoredBodyDiscard},
      {"POST", "/api/operation/cancel", local, "cancel-player-operation", "", Framing::chunked, 100, 200,
       "{\"cancelled\":false}\n", Ran::nothing, false, webui::kIgnoredBodyDiscard},
      // Accepted bodies, up to the limit exactly; no framing is an empty body.
      {"PUT", "/api/config", local, "save-game-location", "Content-Encoding: identity\r\n", Framing::none, 0, 400, "*",
       Ran::nothing, false, 0},
      {"POST", "/api/connect", local, "prepare-and-join", "", Framing::none, 0, 400, "*", Ran::nothing, false, 0},
  };
  for (const auto& r : rows) {
    std::string what = r.method + " " + r.path + " Host " + r.host + " [" + r.action + "] " + r.extra + " size " +
                       std::to_string(r.size) + " framing " + std::to_string(static_cast<int>(r.framing));
    Effects before = effects();
    std::string head = r.method + " " + r.path + " HTTP/1.1\r\nHost: " + r.host + "\r\n" + r.extra;
    if (!r.action.empty()) head += "X-Cindervale-Action: " + r.action + "\r\n";
    head.resize(head.size() - 2);
    auto t0 = std::chrono::steady_clock::now();
    StreamedAnswer got = test::streamRequest(port, head, r.framing, r.size);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got.answer.status, r.status) << what;
    if (r.body == kForeign) {
      EXPECT_EQ(got.answer.body, "Cindervale Player accepts only local browser requests.\n") << what;
    } else if (r.body != "*") {
      EXPECT_EQ(got.answer.body, r.body) << what;
    }
    EXPECT_EQ(got.closed, r.closed) << what;
    EXPECT_EQ(got.keptOpen, !r.closed) << what;
    if (r.closed && r.size > 0) {
      EXPECT_EQ(got.answer.header("connection"), "close") << what;
    }
    EXPECT_LE(got.bodySent, r.limit + test::socketBufferSlack()) << what;
    EXPECT_LT(took, 5s) << what;
    EXPECT_EQ(effects(), before) << what << ": nothing ran";
  }

  // The same routes run with bodies within their limits.
  Effects before = effects();
  std::string config = R"({"gameDir":"/games/seven-days"})";
  config.resize(4096, ' ');
  auto saved = test::localRequest(port, "PUT", "/api/config", {{"X-Cindervale-Action", "save-game-location"}}, config);
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(effects().gameDir, "/games/seven-days");
  std::string connect = R"({"tenantSlug":"cinder","serverSlug":"alpha"})";
  StreamedAnswer started =
      test::streamRequest(port,
                          "POST /api/connect HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                          "X-Cindervale-Action: prepare-and-join",
                          Framing::chunked, 0);
  EXPECT_EQ(started.answer.status, 400) << "an empty chunked body is read and decoded";
  auto accepted =
      test::localRequest(port, "POST", "/api/connect", {{"X-Cindervale-Action", "prepare-and-join"}}, connect);
  EXPECT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_NE(effects().operationStarted, before.operationStarted);

  auto q = test::localRequest(port, "POST", "/api/quit", {{"X-Cindervale-Action", "close-launcher"}});
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(serve->waitExit(10s), 0) << serve->err();
}

// The quit action answers as it ran, with a large body or none at all, and
// the answer comes before the server stops.
TEST_F(RequestFraming, QuitAnswersBeforeTheServerStops) {
  StreamedAnswer got =
      test::streamRequest(port, "POST /api/quit HTTP/1.1\r\nHost: localhost\r\nX-Cindervale-Action: close-launcher",
                          Framing::length, 9 * kMiB);
  EXPECT_EQ(got.answer.status, 200);
  EXPECT_EQ(got.answer.body, "{\"message\":\"Closing the launcher safely.\"}\n");
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(serve->waitExit(10s), 0) << serve->err();

  // As `curl -X POST` sends it: neither a length nor chunked framing.
  ServeProcess second(sb, {"serve", "-open=false", "-port", std::to_string(freePort())});
  int secondPort = second.waitReady();
  ASSERT_NE(secondPort, 0);
  auto t0 = std::chrono::steady_clock::now();
  got = test::streamRequest(secondPort,
                            "POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Cindervale-Action: close-launcher",
                            Framing::none, 0);
  EXPECT_EQ(got.answer.status, 200);
  EXPECT_EQ(got.answer.body, "{\"message\":\"Closing the launcher safely.\"}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "answered at once";
  EXPECT_EQ(second.waitExit(10s), 0) << second.err();
}

// A request whose header does not complete within 10 seconds ends its
// connection without an answer.
TEST_F(RequestFraming, AnUnfinishedHeaderEndsTheConnectionAfterTenSeconds) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string part = "GET /api/operation HTTP/1.1\r\nHost: localhost\r\n";
  ASSERT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  auto t0 = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 15000), 1);
  char c;
  EXPECT_LE(recv(fd, &c, 1, 0), 0) << "no answer, only the end of the connection";
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 12s);
  close(fd);
}

// What the serve process holds: resident memory, open descriptors, threads.
struct Footprint {
  long rssKiB = 0;
  int descriptors = 0;
  int threads = 0;
};

Footprint footprint(int pid) {
  Footprint f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) f.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) f.threads = std::stoi(line.substr(8));
  }
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++f.descriptors;
  }
  return f;
}

// Sends `head`, then `more()` over and over (up to `cap` bytes) while the
// server takes it, reading what comes back; ends when the server closes.
struct Endless {
  std::string received;
  uint64_t sent = 0;
  bool closed = false;
};
Endless sendEndless(int port, const std::string& head, const std::string& more, uint64_t cap,
                    std::chrono::milliseconds patience) {
  Endless out;
  int fd = test::connectLoopback(port);
  if (fd < 0) return out;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string pending = head;
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    bool sending = !pending.empty() || out.sent < cap;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 200) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.received.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        out.closed = true;
        break;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      if (pending.empty()) pending = more;
      ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.sent += static_cast<uint64_t>(n);
        pending.erase(0, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return out;
}

// Reads until the server closes the connection or `patience` passes.
bool readUntilClosed(int fd, std::string& received, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      received.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return true;
    }
  }
  return false;
}

int firstStatus(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Requests meant to end or exhaust the server: each gets its status or its
// close, the server's memory, descriptors and threads stay bounded, and a
// fresh connection is answered afterwards.
TEST_F(RequestFraming, HostileConnectionsAreBoundedAndTheServerStaysUp) {
  const Footprint base = footprint(serve->pid());
  auto bounded = [&](const std::string& what) {
    Footprint now = footprint(serve->pid());
    EXPECT_LT(now.rssKiB, base.rssKiB + 32 * 1024) << what;
    EXPECT_LE(now.descriptors, base.descriptors + static_cast<int>(webui::kMaxConnections) + 8) << what;
    // The event loop, the handler pool and the program's few others; no
    // thread per connection.
    EXPECT_LE(now.threads, 16) << what;
    EXPECT_EQ(test::localRequest(port, "GET", "/api/status").status, 200) << what << ": a fresh connection";
  };

  // One connection past the cap is closed as it is accepted; the others are
  // served, and once they end the server takes new ones.
  {
    std::vector<int> held;
    for (size_t i = 0; i < webui::kMaxConnections; ++i) {
      int fd = test::connectLoopback(port);
      ASSERT_GE(fd, 0);
      send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
      held.push_back(fd);
    }
    int extra = test::connectLoopback(port);
    ASSERT_GE(extra, 0);
    std::string got;
    EXPECT_TRUE(readUntilClosed(extra, got, 5000ms)) << "past the cap";
    EXPECT_EQ(got, "") << "past the cap";
    close(extra);
    std::string page = "Host: localhost\r\n\r\n";
    ASSERT_EQ(send(held.front(), page.data(), page.size(), MSG_NOSIGNAL), static_cast<ssize_t>(page.size()));
    pollfd p{held.front(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1) << "a connection within the cap is served";
    for (int fd : held) close(fd);
    std::this_thread::sleep_for(200ms);
    bounded("past the cap");
  }

  // Rows that wait for the stall deadline run side by side: a declared body
  // never sent, and requests sent ahead while no answer is read.
  const auto stalledAt = std::chrono::steady_clock::now();
  int silent = test::connectLoopback(port);
  ASSERT_GE(silent, 0);
  std::string declared = "GET /api/status HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n";
  ASSERT_EQ(send(silent, declared.data(), declared.size(), MSG_NOSIGNAL), static_cast<ssize_t>(declared.size()));
  int reader = test::connectLoopback(port, 0, 4096);
  ASSERT_GE(reader, 0);
  fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
  std::string ahead;
  for (int i = 0; i < 2000; ++i) ahead += "GET /web/player.js HTTP/1.1\r\nHost: localhost\r\n\r\n";
  size_t aheadSent = 0;
  for (int i = 0; i < 100 && aheadSent < ahead.size(); ++i) {
    ssize_t n = send(reader, ahead.data() + aheadSent, ahead.size() - aheadSent, MSG_NOSIGNAL);
    if (n > 0) aheadSent += static_cast<size_t>(n);
    else std::this_thread::sleep_for(10ms);
  }

  // The unclean path whose redirect would carry a 90 KB Location.
  {
    const std::string head = "GET //" + std::string(30000, '|') + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    Endless got = sendEndless(port, head, "", 0, 2000ms);
    EXPECT_EQ(firstStatus(got.received), 404) << got.received.substr(0, 200);
    bounded("long unclean path");
  }
  // An endless chunk extension, and endless trailers: the read buffer
  // stops them, the route's answer goes out and the connection ends.
  const std::string chunked = "GET /api/status HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& [what, start, more] : {std::tuple<std::string, std::string, std::string>{
                                              "endless chunk extension", "1;", std::string(16384, 'e')},
                                          {"endless trailers", "0\r\n", "X-Trailer: " + std::string(1000, 't') +
                                                                             "\r\n"}}) {
    Endless got = sendEndless(port, chunked + start, more, 256 * kMiB, 20000ms);
    EXPECT_TRUE(got.closed) << what;
    EXPECT_EQ(firstStatus(got.received), 200) << what;
    EXPECT_LT(got.sent, 16 * kMiB) << what << ": the server stopped taking bytes";
    bounded(what);
  }

  // The stalled rows end after the deadline, not before.
  std::string silentGot, readerGot;
  EXPECT_TRUE(readUntilClosed(silent, silentGot, webui::kStallTimeout + 10s)) << "declared body never sent";
  EXPECT_GE(std::chrono::steady_clock::now() - stalledAt, webui::kStallTimeout - 1s);
  EXPECT_EQ(silentGot, "") << "the answer waits for the body";
  // Reading now would let the answers move again: first let the write's
  // deadline pass too.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(readUntilClosed(reader, readerGot, 15s)) << "requests sent ahead, answers never read";
  EXPECT_EQ(firstStatus(readerGot), 200);
  close(silent);
  close(reader);
  bounded("stalled connections");
}

// A catalogue read's service call ends when the browser's connection goes
// away, without waiting for the service.
TEST(RequestContext, AServiceCallEndsWhenItsBrowserGoesAway) {
  // A service that takes connections and never answers.
  auto service = platform::TcpListener::listen("127.0.0.1", 0).value();
  test::TempDir dir;
  test::InProcessServer srv(dir.path() / "data", "http://127.0.0.1:" + std::to_string(service.port()));

  int browser = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(srv.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(browser, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string get = "GET /api/servers HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(send(browser, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));

  // The service call arrives ...
  pollfd p{static_cast<int>(service.native()), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  int call = accept(static_cast<int>(service.native()), nullptr, nullptr);
  ASSERT_GE(call, 0);
  // ... and is given up once the browser has closed its connection.
  close(browser);
  auto t0 = std::chrono::steady_clock::now();
  char buf[4096];
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - t0 < 5s) {
    pollfd c{call, POLLIN, 0};
    if (poll(&c, 1, 100) == 1) ended = recv(call, buf, sizeof buf, 0) <= 0;
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  close(call);
}

}  // namespace
}  // namespace cv
