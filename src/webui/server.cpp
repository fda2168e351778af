#include "webui/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/pct_string_view.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "activation/mutation.h"
#include "activation/records.h"
#include "activation/recovery.h"
#include "core/http.h"
#include "core/text.h"
#include "game/detect.h"
#include "game/process.h"
#include "service/catalog.h"
#include "state/config.h"
#include "state/operation_lock.h"
#include "webui/routes.h"
#include "platform/utf8.h"

namespace cv::webui {

namespace fs = std::filesystem;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long a request's line and header may take to arrive.
constexpr std::chrono::seconds kHeaderTimeout{10};
// The largest request line and header read.
constexpr uint32_t kHeaderLimit = 64 << 10;
// How often a connection whose request is being handled is checked for a
// peer that went away.
constexpr std::chrono::milliseconds kPeerPoll{100};
// After an answer that leaves part of a body unread, the connection takes
// what the peer still sends for this long before it closes, so the answer
// is not lost to a reset.
constexpr std::chrono::milliseconds kLingerTime{500};

struct Connection;

// A connection whose request is being handled: its context ends when the
// peer closes the connection.
struct Watched {
  tcp::socket* socket = nullptr;
  Context context = Context::background();
};

// The state shared by the server and its connection threads; a thread that
// outlives the grace of a shutdown keeps it alive.
struct ServerState {
  LocalUI* ui = nullptr;

  std::mutex mu;
  std::condition_variable changed;
  std::list<std::shared_ptr<Connection>> connections;
  bool stopping = false;
  std::chrono::steady_clock::time_point stoppedAt;
  asio::io_context* acceptContext = nullptr;
  tcp::acceptor* acceptor = nullptr;
  bool accepting = false;

  // Parent of every request's context; cancelled when the server has stopped.
  Context lifetime = Context::background().withCancel();

  std::mutex watchMu;
  std::condition_variable watchChanged;
  std::list<Watched*> watched;
  bool watchStop = false;

  // Cancels the context of every watched request whose peer has closed its
  // end, until `watchStop`.
  void watchPeers();
};

// Whether the peer has closed the connection (or it failed). Bytes waiting
// to be read (a next request) count as a live peer.
bool peerGone(tcp::socket& socket) {
  error_code ec, ignored;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char c = 0;
  socket.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
  socket.non_blocking(false, ignored);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  return static_cast<bool>(ec);
}

void ServerState::watchPeers() {
  std::unique_lock lock(watchMu);
  while (!watchStop) {
    if (watched.empty()) {
      watchChanged.wait(lock);
      continue;
    }
    watchChanged.wait_for(lock, kPeerPoll);
    for (Watched* w : watched) {
      if (!w->context.done() && peerGone(*w->socket)) w->context.cancel();
    }
  }
}

// Registers a handled request with the peer watch for its lifetime.
class WatchScope {
 public:
  WatchScope(ServerState& state, Watched& w) : state_(state), it_() {
    std::lock_guard lock(state_.watchMu);
    // The watch sleeps while nothing is watched; otherwise it keeps its pace.
    if (state_.watched.empty()) state_.watchChanged.notify_all();
    it_ = state_.watched.insert(state_.watched.end(), &w);
  }
  ~WatchScope() {
    std::lock_guard lock(state_.watchMu);
    state_.watched.erase(it_);
  }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  ServerState& state_;
  std::list<Watched*>::iterator it_;
};

// The request line's target as path, query and, for the absolute form, the
// host it names (which then stands for the Host header). nullopt when the
// target is not one a server of pages answers.
struct Target {
  std::string path;
  std::string rawQuery;
  std::optional<std::string> host;
};
std::optional<Target> parseTarget(std::string_view target) {
  Target out;
  if (!target.starts_with('/')) {
    std::string_view rest;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.size() >= scheme.size() && equalFoldASCII(target.substr(0, scheme.size()), scheme)) {
        rest = target.substr(scheme.size());
      }
    }
    if (rest.empty()) return std::nullopt;
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    out.host = std::string(authority);
    target = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    if (target.starts_with('?')) {
      out.rawQuery = std::string(target.substr(1));
      target = "/";
    }
  }
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    out.rawQuery = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  // Every "%" starts an escape of two hexadecimal digits; "+" stays itself.
  auto path = boost::urls::make_pct_string_view(target);
  if (!path) return std::nullopt;
  out.path = path->decode();
  return out;
}

using Parser = http::request_parser<http::string_body>;

// A fault of the request's HTTP syntax, as opposed to the connection
// ending before the request did.
bool malformed(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// One client connection, served on its own thread: every read and write
// runs on the connection's own I/O context, which only that thread drives,
// so other threads reach the socket only through posted work.
struct Connection {
  explicit Connection(std::shared_ptr<ServerState> s) : state(std::move(s)) {}

  std::shared_ptr<ServerState> state;
  asio::io_context io{1};
  tcp::socket socket{io};
  // Waiting for a request (not handling one); read and written only on the
  // connection's thread.
  bool idle = false;

  void run();

  // Posted by the server: the connection ends when it waits for a request,
  // or at once when `always` (the grace of a shutdown has passed).
  void close(bool always) {
    if (!always && !idle) return;
    error_code ignored;
    socket.close(ignored);
  }

 private:
  // Runs the connection's I/O until nothing is pending.
  void drive() {
    io.restart();
    io.run();
  }
  error_code readHeader(Parser& parser, boost::beast::flat_buffer& buffer);
  error_code readBody(Parser& parser, boost::beast::flat_buffer& buffer);
  error_code writeRaw(std::string_view bytes);
  error_code write(http::response<http::string_body>& res);
  // Handles one request whose header was read; false when the connection
  // must end.
  bool serveRequest(Parser& parser, boost::beast::flat_buffer& buffer);
  // Answers a request that could not be understood and ends the connection.
  void refuse(int status, std::string text);
  // Ends the connection after an answer that left a body unread.
  void lingerClose();
  std::optional<ApiResponse> dispatchWatched(ApiRequest& req, bool bodyRead);
};

error_code Connection::readHeader(Parser& parser, boost::beast::flat_buffer& buffer) {
  error_code result;
  bool timedOut = false;
  asio::steady_timer timer(io, kHeaderTimeout);
  timer.async_wait([&](error_code ec) {
    if (ec) return;
    timedOut = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  http::async_read_header(socket, buffer, parser, [&](error_code ec, size_t) {
    result = ec;
    timer.cancel();
  });
  drive();
  if (timedOut && result == asio::error::operation_aborted) result = asio::error::timed_out;
  return result;
}

error_code Connection::readBody(Parser& parser, boost::beast::flat_buffer& buffer) {
  error_code result;
  http::async_read(socket, buffer, parser, [&](error_code ec, size_t) { result = ec; });
  drive();
  return result;
}

error_code Connection::writeRaw(std::string_view bytes) {
  error_code result;
  asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), [&](error_code ec, size_t) { result = ec; });
  drive();
  return result;
}

error_code Connection::write(http::response<http::string_body>& res) {
  error_code result;
  http::async_write(socket, res, [&](error_code ec, size_t) { result = ec; });
  drive();
  return result;
}

void Connection::refuse(int status, std::string text) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::move(text);
  res.prepare_payload();
  if (!write(res)) lingerClose();
}

void Connection::lingerClose() {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16384> sink;
  bool over = false;
  asio::steady_timer timer(io, kLingerTime);
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(sink), [&](error_code ec, size_t) {
      if (ec || over) {
        timer.cancel();
        return;
      }
      readMore();
    });
  };
  timer.async_wait([&](error_code ec) {
    if (ec) return;
    over = true;
    error_code ignore;
    socket.cancel(ignore);
  });
  readMore();
  drive();
  socket.close(ignored);
}

std::optional<ApiResponse> Connection::dispatchWatched(ApiRequest& req, bool bodyRead) {
  Watched w{&socket, req.context};
  WatchScope scope(*state, w);
  return dispatch(*state->ui, req, bodyRead);
}

bool Connection::serveRequest(Parser& parser, boost::beast::flat_buffer& buffer) {
  auto& msg = parser.get();
  auto target = parseTarget(msg.target());
  if (!target) {
    refuse(400, "400 Bad Request: malformed request target");
    return false;
  }
  ApiRequest req;
  req.method = std::string(msg.method_string());
  req.path = std::move(target->path);
  req.rawQuery = std::move(target->rawQuery);
  int hosts = 0, transferEncodings = 0;
  for (const auto& f : msg) {
    if (f.name() == http::field::host) ++hosts;
    if (f.name() == http::field::transfer_encoding) ++transferEncodings;
    req.headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  if (hosts > 1) {
    refuse(400, "400 Bad Request: more than one Host header");
    return false;
  }
  if (target->host) req.headers.set("Host", *target->host);
  // Only plain chunked framing: any other transfer coding would leave the
  // body's length unknown.
  if (transferEncodings > 1 ||
      (transferEncodings == 1 && !equalFoldASCII(trimSpace(msg[http::field::transfer_encoding]), "chunked"))) {
    refuse(501, "501 Not Implemented: unsupported transfer encoding");
    return false;
  }
  const bool chunked = parser.chunked();
  const uint64_t length = parser.content_length().value_or(0);
  const bool hasBody = chunked || length > 0;
  const bool expectsContinue = equalFoldASCII(trimSpace(msg[http::field::expect]), "100-continue");
  bool keepAlive = msg.keep_alive();
  bool bodyDone = !hasBody;

  req.context = state->lifetime.withCancel();
  std::optional<ApiResponse> answer = dispatchWatched(req, false);
  if (!answer) {
    // The route reads the body: at most its limit, and not a byte more.
    const size_t limit = bodyLimitFor(req);
    if (hasBody && !chunked && length > limit) {
      req.bodyTooLarge = true;
    } else if (hasBody) {
      if (expectsContinue && writeRaw("HTTP/1.1 100 Continue\r\n\r\n")) return false;
      parser.body_limit(limit);
      // A chunked body grows up to the limit without being moved (a length
      // reserves itself).
      if (chunked) msg.body().reserve(limit);
      error_code ec = readBody(parser, buffer);
      if (ec == http::error::body_limit) {
        req.bodyTooLarge = true;
        std::string().swap(msg.body());
      } else if (malformed(ec)) {
        refuse(400, "400 Bad Request: malformed body");
        return false;
      } else if (ec) {
        return false;  // the peer went away
      } else {
        req.body = std::move(msg.body());
        bodyDone = true;
      }
    }
    answer = dispatchWatched(req, true);
    if (!answer) return false;
  } else if (hasBody && answer->handled && !expectsContinue) {
    // A route that reads no body: what comes with the request is discarded
    // when it is small, so the connection can carry the next request.
    if (chunked || length <= kIgnoredBodyDiscard) {
      parser.body_limit(kIgnoredBodyDiscard);
      error_code ec = readBody(parser, buffer);
      if (!ec) {
        bodyDone = true;
      } else if (ec != http::error::body_limit && !malformed(ec)) {
        return false;  // the peer went away
      }
    }
  }
  // A request answered with its body unread ends the connection, so the
  // body can never be taken for the next request.
  if (!bodyDone) keepAlive = false;

  http::response<http::string_body> res{static_cast<http::status>(answer->status), 11};
  for (const auto& [name, value] : answer->headers.items) res.insert(name, value);
  res.content_length(answer->body.size());
  if (msg.method() != http::verb::head) res.body() = std::move(answer->body);
  if (!keepAlive) {
    res.set(http::field::connection, "close");
  } else if (msg.version() < 11) {
    res.set(http::field::connection, "keep-alive");
  }
  if (write(res)) return false;
  if (!keepAlive) {
    if (!bodyDone) {
      lingerClose();
    } else {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    return false;
  }
  return true;
}

void Connection::run() {
  boost::beast::flat_buffer buffer;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->stopping) break;
    }
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    idle = true;
    error_code ec = readHeader(parser, buffer);
    idle = false;
    if (ec == http::error::header_limit) {
      refuse(431, "431 Request Header Fields Too Large");
      break;
    }
    if (malformed(ec)) {
      refuse(400, "400 Bad Request");
      break;
    }
    if (ec) break;
    if (!serveRequest(parser, buffer)) break;
  }
  error_code ignored;
  socket.close(ignored);
}

}  // namespace

struct LocalServer::Impl {
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
  std::atomic<bool> abandoned{false};
};

LocalServer::LocalServer() : impl_(std::make_unique<Impl>()) {}

LocalServer::~LocalServer() = default;

void LocalServer::attach(LocalUI& ui) { impl_->state->ui = &ui; }

Status LocalServer::serve(platform::TcpListener listener) {
  std::shared_ptr<ServerState> state = impl_->state;
  if (!state->ui) return fail("the local server has no launcher state");
  asio::io_context io{1};
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.assign(tcp::v4(), listener.release(), ec);
  if (ec) return fail("serve the local interface: " + ec.message());

  std::thread watcher([state] { state->watchPeers(); });
  asio::steady_timer retry(io);
  std::function<void()> acceptNext = [&] {
    auto conn = std::make_shared<Connection>(state);
    acceptor.async_accept(conn->socket, [&, conn](error_code ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors or a connection reset before it was taken:
        // try again shortly.
        retry.expires_after(std::chrono::milliseconds(10));
        retry.async_wait([&](error_code waited) {
          if (!waited) acceptNext();
        });
        return;
      }
      error_code ignored;
      conn->socket.set_option(tcp::no_delay(true), ignored);
      {
        std::lock_guard lock(state->mu);
        if (state->stopping) return;
        state->connections.push_back(conn);
      }
      std::thread([conn] {
        conn->run();
        std::lock_guard lock(conn->state->mu);
        conn->state->connections.remove(conn);
        conn->state->changed.notify_all();
      }).detach();
      acceptNext();
    });
  };
  {
    std::lock_guard lock(state->mu);
    if (!state->stopping) {
      state->acceptContext = &io;
      state->acceptor = &acceptor;
      state->accepting = true;
      acceptNext();
    }
  }
  io.run();

  std::unique_lock lock(state->mu);
  state->acceptContext = nullptr;
  state->acceptor = nullptr;
  state->accepting = false;
  state->changed.wait_until(lock, state->stoppedAt + grace, [&] { return state->connections.empty(); });
  if (!state->connections.empty()) {
    // Requests still running after the grace lose their connections, and
    // the service calls made for them end.
    impl_->abandoned = true;
    for (const auto& conn : state->connections) {
      asio::post(conn->io, [c = conn.get()] { c->close(true); });
    }
  }
  lock.unlock();
  state->lifetime.cancel();
  {
    std::lock_guard watchLock(state->watchMu);
    state->watchStop = true;
    state->watchChanged.notify_all();
  }
  watcher.join();
  return {};
}

void LocalServer::shutdown() {
  std::shared_ptr<ServerState> state = impl_->state;
  std::lock_guard lock(state->mu);
  if (state->stopping) return;
  state->stopping = true;
  state->stoppedAt = std::chrono::steady_clock::now();
  if (state->acceptContext) {
    asio::post(*state->acceptContext, [acceptor = state->acceptor] {
      error_code ignored;
      acceptor->close(ignored);
    });
  }
  // Connections waiting for a request end now; those handling one finish it.
  for (const auto& conn : state->connections) {
    asio::post(conn->io, [c = conn.get()] { c->close(false); });
  }
}

bool LocalServer::running() const {
  std::lock_guard lock(impl_->state->mu);
  return impl_->state->accepting;
}

bool LocalServer::abandonedConnections() const { return impl_->abandoned; }

}  // namespace cv::webui
