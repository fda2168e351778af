// The local server's transport: the raw bytes of a connection, handed to
// the real server running in this process as one end of a socket pair that
// it adopts (its event loop on one thread for the whole run, no thread and
// no listener connection per input): request line and header read with
// their limit, chunked framing, the read buffer's bound, the per-route body
// limits, the refusals, and the real route table.
// Properties: the server answers and ends the connection once the input has
// ended; no answer is a 500 (a failure the server had to contain); an action
// (the connect operation, the saved game folder, quitting) runs only when
// its request is answered as run (202 for connect, 200 for the others),
// never under a refusal; a first request that the header alone refuses (two
// Host fields, a transfer coding other than chunked, a body longer than its
// route's limit) ends the connection with nothing run.
//
// Routes that reach past this machine's loopback or change the desktop
// (Nexus, owner pairing, the link handler) and those that scan for the game
// are kept out: an input naming one, even percent-encoded, is skipped.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "core/text.h"
#include "platform/net.h"
#include "state/config.h"
#include "launcher/local_ui.h"
#include "webui/routes.h"
#include "webui/server.h"

namespace {

using namespace cv;
using namespace cv::webui;
namespace fs = std::filesystem;

constexpr size_t kBodyRouteLimit = 4096;  // PUT /api/config, POST /api/connect
// Once the input has ended, the server ends the connection well before its
// shortest deadline (the header's 10 s) could be what ended it.
constexpr int kFinishMillis = 8000;

// The server and the launcher state behind it; made again after a quit.
struct Served {
  std::unique_ptr<LocalUI> ui;
  LocalServer server;
  std::thread thread;

  explicit Served(const fs::path& data) {
    // Every origin is a closed loopback port.
    ui = std::make_unique<LocalUI>(data, "http://127.0.0.1:1", [this] { server.shutdown(); });
    ui->playerNexus.apiBase = "https://127.0.0.1:1/v1";
    // Connections end as soon as their input has; the grace only lets a
    // quit's own answer out.
    server.grace = std::chrono::milliseconds(1000);
    server.attach(*ui);
    // Serving needs a listener; the inputs come through adopt() instead.
    auto l = platform::TcpListener::listen("127.0.0.1", 0);
    FUZZ_CHECK(l);
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)server.serve(std::move(l)); });
    while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Served() {
    server.shutdown();
    thread.join();
    ui.reset();
  }
};

const fs::path& dataDir() {
  static const fs::path dir = [] {
    fs::path d = fuzz::scratchRoot() / "data";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Never destroyed at exit: stopping the server then would use objects that
// the exit has already destroyed.
Served*& served() {
  static Served* s = nullptr;
  if (!s) s = new Served(dataDir());
  return s;
}

// What an action leaves behind.
struct Effects {
  int64_t operationStarted = 0;
  int32_t operationNanos = 0;
  std::string gameDir;
  bool closing = false;
};

Effects effects(LocalUI& ui) {
  Effects e;
  Time t = ui.operation.current().startedUtc;
  e.operationStarted = t.unixSeconds;
  e.operationNanos = t.nanos;
  if (auto c = loadConfig(dataDir())) e.gameDir = c->gameDir;
  e.closing = ui.isClosing();
  return e;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The input with every %XX decoded once, the way a request target is.
std::string decodedOnce(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool reachesOutside(std::string_view in) {
  const std::string text = decodedOnce(in);
  for (std::string_view word : {"nexus", "owner", "handler", "deactivate", "release", "status", "library"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// The first request's header as this target reads it, independently of the
// server: the request line and the fields up to the first empty line.
struct FirstHeader {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> fields;  // name lower-cased, value trimmed
  size_t count(std::string_view name) const {
    return static_cast<size_t>(
        std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; }));
  }
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.first == name) return f.second;
    }
    return std::nullopt;
  }
};

std::optional<FirstHeader> firstHeader(std::string_view in) {
  while (in.starts_with("\r\n")) in.remove_prefix(2);
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = in.substr(0, end + 2);
  FirstHeader h;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    std::string_view field = head.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    h.fields.emplace_back(lower(field.substr(0, colon)), std::string(trimSpace(field.substr(colon + 1))));
  }
  return h;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the server must refuse the first request from its header and end
// the connection, so that nothing of this input runs.
bool refusedAndClosed(const FirstHeader& h) {
  if (h.count("host") > 1) return true;
  if (h.count("transfer-encoding") > 1) return true;
  if (auto te = h.get("transfer-encoding"); te && lower(*te) != "chunked") return true;
  // A body route's request whose length is over the limit: the route answers
  // without the body, and the connection ends.
  const bool bodyRoute =
      (h.method == "PUT" && h.target == "/api/config") || (h.method == "POST" && h.target == "/api/connect");
  auto length = h.get("content-length");
  if (bodyRoute && h.count("content-length") == 1 && h.count("transfer-encoding") == 0 && length &&
      allDigits(*length) && length->size() < 18 && std::stoull(*length) > kBodyRouteLimit) {
    return true;
  }
  return false;
}

// The final status codes of the answers, in order (interim 1xx left out),
// read as the answers arrive: a status line starts the stream or a line of
// its own. Only the start of the current line is kept, so pipelined
// answers of the whole page cost no more than reading them.
class StatusScanner {
 public:
  void feed(std::string_view bytes) {
    for (;;) {
      const size_t eol = bytes.find('\n');
      if (line_.size() < kLine) {
        line_.append(bytes.substr(0, std::min(eol, kLine - line_.size())));
        if (line_.size() == kLine && line_.starts_with("HTTP/1.1 ") && allDigits(line_.substr(9))) {
          const int c = std::stoi(line_.substr(9));
          if (c >= 200) codes_.push_back(c);
        }
      }
      if (eol == std::string_view::npos) return;
      line_.clear();
      bytes.remove_prefix(eol + 1);
    }
  }
  const std::vector<int>& codes() const { return codes_; }

 private:
  static constexpr size_t kLine = 12;  // "HTTP/1.1 " and three digits
  std::string line_;                   // the current line's first kLine bytes
  std::vector<int> codes_;
};

// Hands one end of a new socket pair to the server, sends the input on the
// other, ends the sending side and reads every answer until the server
// closes the connection: the answers' final status codes. nullopt when the
// server did not finish within kFinishMillis.
std::optional<std::vector<int>> exchange(LocalServer& server, std::string_view in) {
  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
  const int fd = pair[0];
  FUZZ_CHECK(server.adopt(pair[1]));
  StatusScanner got;
  size_t sent = 0;
  bool sendingDone = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinishMillis);
  for (;;) {
    if (!sendingDone && sent == in.size()) {
      ::shutdown(fd, SHUT_WR);
      sendingDone = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sendingDone ? 0 : POLLOUT)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.feed(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        break;  // closed, or reset after the server stopped reading
      }
    }
    if (!sendingDone && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sendingDone = true;  // the server has closed; read what it answered
      }
    }
  }
  ::close(fd);
  return got.codes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (reachesOutside(in)) return 0;
  Served*& s = served();
  const Effects before = effects(*s->ui);

  auto answers = exchange(s->server, in);
  FUZZ_CHECK(answers.has_value());  // the server ends the connection once the input has ended

  const Effects after = effects(*s->ui);
  const bool connected =
      after.operationStarted != before.operationStarted || after.operationNanos != before.operationNanos;
  const bool saved = after.gameDir != before.gameDir;
  const bool quit = after.closing && !before.closing;
  const std::vector<int>& codes = *answers;
  auto answered = [&](int code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };

  FUZZ_CHECK(!answered(500));
  if (connected) FUZZ_CHECK(answered(202));
  if (saved || quit) FUZZ_CHECK(answered(200));
  if (auto h = firstHeader(in); h && refusedAndClosed(*h)) {
    FUZZ_CHECK(!connected && !saved && !quit);
    FUZZ_CHECK(codes.size() <= 1);
  }

  if (saved) {
    // Back to no game folder, so the next save shows.
    FUZZ_CHECK(saveConfig(dataDir(), "http://127.0.0.1:1", "", std::nullopt));
  }
  if (quit) {
    // Closing drains the launcher's work and stops the server; the next
    // input gets a new one.
    delete s;
    s = nullptr;
  }
  return 0;
}
