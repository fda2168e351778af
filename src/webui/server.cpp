#include "webui/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/text.h"
#include "webui/routes.h"

namespace cv::webui {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The largest request line and header read.
constexpr uint32_t kHeaderLimit = 64 << 10;
// The read buffer holds at most a header and a little more, so a chunk line,
// a trailer or requests sent ahead of their answers never take more.
constexpr size_t kReadBufferLimit = kHeaderLimit + (4 << 10);
// What a declared body length reserves before its bytes arrive.
constexpr size_t kBodyReserve = 64 << 10;
// Threads of the handlers that may wait for the disk or a service.
constexpr size_t kHandlerThreads = 8;
// After an answer that leaves part of a body unread, the connection takes
// what the peer still sends for this long before it closes, so the answer
// is not lost to a reset.
constexpr std::chrono::milliseconds kLingerTime{500};

// A request body as text that grows with what arrives: a declared length
// reserves at most kBodyReserve up front. The parser's body limit bounds it.
struct ArrivingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<uint64_t>& length, error_code& ec) {
      if (length) body_.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kBodyReserve)));
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<ArrivingBody>;
using Response = http::response<http::string_body>;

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

// A fault of the request's HTTP syntax (a line or header too long for the
// read buffer included), as opposed to the connection ending before the
// request did.
bool malformed(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// One line on standard error for a request that failed inside the server.
void reportFault(std::string_view where, std::string_view what) {
  std::cerr << "cindervale-player: local server: " << where << ": " << what << "\n";
}

// An answer for a request whose handling failed: the request ends, the
// program does not.
ApiResponse faultAnswer() { return problem(500, "the local launcher could not answer this request"); }

class Session;

// What the sessions of one `serve` share; lives on the serve call's stack
// and outlives every session (the event loop and the pool end first).
struct Hub {
  LocalUI& ui;
  asio::io_context& io;
  asio::thread_pool& pool;
  // Parent of every request's context; cancelled when the grace has passed
  // and when serving ends.
  Context lifetime = Context::background().withCancel();
  // Touched only on the event loop.
  std::set<Session*> sessions;
  bool stopping = false;
  asio::steady_timer graceTimer{io};
  std::atomic<size_t>& refused;
  std::atomic<bool>& abandoned;

  // Ends the sessions that wait for a request (all of them when `always`).
  void closeSessions(bool always);
  void sessionEnded(Session* s) {
    sessions.erase(s);
    if (stopping && sessions.empty()) graceTimer.cancel();
  }
};

// One client connection. Every step runs on the event loop, except the
// handler of a route that may block, which runs on the pool while the
// session watches the socket for the peer going away.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Hub& hub, tcp::socket socket) : hub_(hub), stream_(std::move(socket)), buffer_(kReadBufferLimit) {
    hub_.sessions.insert(this);
  }
  ~Session() { hub_.sessionEnded(this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() { readHeader(); }

  // Ends the connection when it waits for a request, or at once when
  // `always`.
  void close(bool always) {
    if (!always && !idle_) return;
    error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  // Runs a step of the session; an exception ends the connection with one
  // line on standard error instead of ending the program.
  template <class F>
  void contained(std::string_view where, F&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      reportFault(where, e.what());
      end();
    } catch (...) {
      reportFault(where, "unknown exception");
      end();
    }
  }

  void readHeader();
  void onHeader(error_code ec);
  void onRequest();
  void readBody(size_t limit, bool discarding);
  void readMore(bool discarding);
  void onBodyRead(error_code ec, bool discarding);
  void startRoute();
  void watchPeer();
  void onHandled(ApiResponse answer);
  void afterHandler();
  void answer(ApiResponse res);
  void writeSome();
  void afterWrite();
  // Answers a request that could not be understood and ends the connection.
  void refuse(int status, std::string text);
  // Ends the connection after an answer that left a body unread.
  void linger();
  void drain();
  void end() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  Hub& hub_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  ApiRequest req_;
  const Route* route_ = nullptr;
  // Waiting for a request's header (not handling one).
  bool idle_ = false;
  bool hasBody_ = false;
  bool chunked_ = false;
  uint64_t length_ = 0;
  bool expectsContinue_ = false;
  bool keepAlive_ = false;
  bool bodyDone_ = false;
  bool headOnly_ = false;
  unsigned version_ = 11;
  // A read that watches for the peer's end while the handler runs.
  bool watching_ = false;
  // The watching read saw the peer's end (or a failure of the connection).
  bool peerGone_ = false;
  // The handler's answer, held until the watching read has ended.
  std::optional<ApiResponse> handled_;
  Response res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  // What the 100 Continue answer or the lingering reads use.
  std::string interim_;
  std::array<char, 4096> sink_{};
};

void Hub::closeSessions(bool always) {
  for (Session* s : sessions) s->close(always);
}

void Session::readHeader() {
  if (hub_.stopping) return end();
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);
  req_ = ApiRequest{};
  route_ = nullptr;
  idle_ = true;
  stream_.expires_after(kHeaderTimeout);
  http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
    self->contained("reading a request", [&] { self->onHeader(ec); });
  });
}

void Session::onHeader(error_code ec) {
  idle_ = false;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return refuse(431, "431 Request Header Fields Too Large");
  }
  if (malformed(ec)) return refuse(400, "400 Bad Request");
  if (ec) return end();  // the peer went away, or the header took too long
  onRequest();
}

void Session::onRequest() {
  auto& msg = parser_->get();
  auto target = parseTarget(msg.target());
  if (!target) return refuse(400, "400 Bad Request: malformed request target");
  req_.method = std::string(msg.method_string());
  req_.path = std::move(target->path);
  req_.rawQuery = std::move(target->rawQuery);
  int hosts = 0, transferEncodings = 0;
  for (const auto& f : msg) {
    if (f.name() == http::field::host) ++hosts;
    if (f.name() == http::field::transfer_encoding) ++transferEncodings;
    req_.headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  if (hosts > 1) return refuse(400, "400 Bad Request: more than one Host header");
  if (target->host) req_.headers.set("Host", *target->host);
  // Only plain chunked framing: any other transfer coding would leave the
  // body's length unknown.
  if (transferEncodings > 1 ||
      (transferEncodings == 1 && !equalFoldASCII(trimSpace(msg[http::field::transfer_encoding]), "chunked"))) {
    return refuse(501, "501 Not Implemented: unsupported transfer encoding");
  }
  chunked_ = parser_->chunked();
  length_ = parser_->content_length().value_or(0);
  hasBody_ = chunked_ || length_ > 0;
  expectsContinue_ = equalFoldASCII(trimSpace(msg[http::field::expect]), "100-continue");
  keepAlive_ = msg.keep_alive();
  headOnly_ = msg.method() == http::verb::head;
  version_ = msg.version();
  bodyDone_ = !hasBody_;
  req_.context = hub_.lifetime.withCancel();

  Admission admission;
  try {
    admission = admit(hub_.ui, req_);
  } catch (const std::exception& e) {
    reportFault("admitting a request", e.what());
    admission.answer = faultAnswer();
  }
  if (admission.answer) return answer(std::move(*admission.answer));
  route_ = admission.route;
  if (!route_->readsBody()) return startRoute();
  // The route reads the body: at most its limit, and not a byte more.
  if (hasBody_ && !chunked_ && length_ > route_->bodyLimit) {
    req_.bodyTooLarge = true;
    return startRoute();
  }
  if (!hasBody_) return startRoute();
  if (!expectsContinue_) return readBody(route_->bodyLimit, false);
  interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
  stream_.expires_after(kStallTimeout);
  asio::async_write(stream_, asio::buffer(interim_), [self = shared_from_this()](error_code ec, size_t) {
    self->contained("reading a request", [&] {
      if (ec) return self->end();
      self->readBody(self->route_->bodyLimit, false);
    });
  });
}

void Session::readBody(size_t limit, bool discarding) {
  parser_->body_limit(limit);
  readMore(discarding);
}

void Session::readMore(bool discarding) {
  stream_.expires_after(kStallTimeout);
  http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this(), discarding](error_code ec, size_t) {
    self->contained("reading a request body", [&] { self->onBodyRead(ec, discarding); });
  });
}

void Session::onBodyRead(error_code ec, bool discarding) {
  if (!ec && !parser_->is_done()) return readMore(discarding);
  if (discarding) {
    // What comes with a request whose route reads no body: the answer goes
    // out whatever happened to it, unless the peer has gone.
    if (!ec) {
      bodyDone_ = true;
    } else if (ec != http::error::body_limit && !malformed(ec)) {
      return end();
    }
    return answer(std::move(*handled_));
  }
  if (ec == http::error::body_limit) {
    req_.bodyTooLarge = true;
    std::string().swap(parser_->get().body());
  } else if (malformed(ec)) {
    return refuse(400, "400 Bad Request: malformed body");
  } else if (ec) {
    return end();  // the peer went away, or stopped sending
  } else {
    req_.body = std::move(parser_->get().body());
    bodyDone_ = true;
  }
  startRoute();
}

void Session::startRoute() {
  if (route_->quick) {
    ApiResponse res;
    try {
      res = run(hub_.ui, *route_, req_);
    } catch (const std::exception& e) {
      reportFault(route_->pattern, e.what());
      res = faultAnswer();
    }
    handled_ = std::move(res);
    return afterHandler();
  }
  // The handler may wait: it runs on the pool while the event loop keeps
  // the session and watches its socket.
  auto work = asio::make_work_guard(hub_.io);
  asio::post(hub_.pool, [self = shared_from_this(), work = std::move(work)]() mutable {
    ApiResponse res;
    try {
      res = run(self->hub_.ui, *self->route_, self->req_);
    } catch (const std::exception& e) {
      reportFault(self->route_->pattern, e.what());
      res = faultAnswer();
    } catch (...) {
      reportFault(self->route_->pattern, "unknown exception");
      res = faultAnswer();
    }
    auto& io = self->hub_.io;
    asio::post(io, [self = std::move(self), res = std::move(res)]() mutable {
      self->contained("answering a request", [&] { self->onHandled(std::move(res)); });
    });
  });
  watchPeer();
}

// A pending read while the handler runs: the request's context ends when
// the peer closes its end. What arrives meanwhile (a next request) stays in
// the read buffer, up to its limit.
void Session::watchPeer() {
  size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) return;
  watching_ = true;
  stream_.expires_never();
  stream_.async_read_some(buffer_.prepare(std::min<size_t>(room, 4096)),
                          [self = shared_from_this()](error_code ec, size_t n) {
                            self->contained("answering a request", [&] {
                              self->watching_ = false;
                              self->buffer_.commit(n);
                              // The read may have seen the peer's end just
                              // before the handler's answer cancelled it.
                              // Nothing is read after that end: the event
                              // loop would wait for it a second time.
                              if (ec && ec != asio::error::operation_aborted) {
                                self->peerGone_ = true;
                                self->req_.context.cancel();
                              }
                              if (self->handled_) return self->afterHandler();
                              if (!self->peerGone_) self->watchPeer();
                            });
                          });
}

void Session::onHandled(ApiResponse res) {
  handled_ = std::move(res);
  if (watching_) {
    // The watching read ends first; its completion goes on.
    stream_.cancel();
    return;
  }
  afterHandler();
}

void Session::afterHandler() {
  // A route that reads no body: what comes with the request is discarded
  // when it is small, so the connection can carry the next request.
  if (!peerGone_ && !route_->readsBody() && hasBody_ && !expectsContinue_ &&
      (chunked_ || length_ <= kIgnoredBodyDiscard)) {
    return readBody(kIgnoredBodyDiscard, true);
  }
  answer(std::move(*handled_));
}

void Session::answer(ApiResponse a) {
  handled_.reset();
  // A request answered with its body unread ends the connection, so the
  // body can never be taken for the next request.
  if (!bodyDone_ || peerGone_ || hub_.stopping) keepAlive_ = false;
  res_ = Response{static_cast<http::status>(a.status), 11};
  for (const auto& [name, value] : a.headers.items) res_.insert(name, value);
  res_.content_length(a.body.size());
  if (!headOnly_) res_.body() = std::move(a.body);
  if (!keepAlive_) {
    res_.set(http::field::connection, "close");
  } else if (version_ < 11) {
    res_.set(http::field::connection, "keep-alive");
  }
  serializer_.emplace(res_);
  writeSome();
}

void Session::writeSome() {
  stream_.expires_after(kStallTimeout);
  http::async_write_some(stream_, *serializer_, [self = shared_from_this()](error_code ec, size_t) {
    self->contained("writing an answer", [&] {
      if (ec) return self->end();  // the peer went away, or stopped reading
      if (!self->serializer_->is_done()) return self->writeSome();
      self->afterWrite();
    });
  });
}

void Session::afterWrite() {
  serializer_.reset();
  res_ = {};
  if (peerGone_) return end();
  if (keepAlive_) return readHeader();
  if (!bodyDone_) return linger();
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  end();
}

void Session::refuse(int status, std::string text) {
  bodyDone_ = false;
  keepAlive_ = false;
  headOnly_ = false;
  ApiResponse res;
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(text);
  answer(std::move(res));
}

void Session::linger() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  drain();
}

void Session::drain() {
  stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](error_code ec, size_t) {
    if (ec) return self->end();
    self->drain();
  });
}

}  // namespace

struct LocalServer::Impl {
  LocalUI* ui = nullptr;
  std::atomic<bool> abandoned{false};
  std::atomic<size_t> refused{0};

  std::mutex mu;
  bool stopping = false;
  bool accepting = false;
  // While serving: where `shutdown` posts its work.
  Hub* hub = nullptr;
  tcp::acceptor* acceptor = nullptr;
};

LocalServer::LocalServer() : impl_(std::make_unique<Impl>()) {}

LocalServer::~LocalServer() = default;

void LocalServer::attach(LocalUI& ui) { impl_->ui = &ui; }

namespace {

// Starts a session on a new connection, or closes it when the most are
// open already. On the event loop.
void takeConnection(Hub& hub, tcp::socket socket) {
  error_code ignored;
  if (hub.stopping || hub.sessions.size() >= kMaxConnections) {
    if (!hub.stopping) ++hub.refused;
    socket.close(ignored);
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  try {
    std::make_shared<Session>(hub, std::move(socket))->start();
  } catch (const std::exception& e) {
    reportFault("taking a connection", e.what());
  }
}

void acceptNext(Hub& hub, tcp::acceptor& acceptor, asio::steady_timer& retry) {
  acceptor.async_accept([&](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open() || hub.stopping) return;
    if (ec) {
      // Out of descriptors, or a connection reset before it was taken: try
      // again shortly.
      retry.expires_after(std::chrono::milliseconds(10));
      retry.async_wait([&](error_code waited) {
        if (!waited) acceptNext(hub, acceptor, retry);
      });
      return;
    }
    takeConnection(hub, std::move(socket));
    acceptNext(hub, acceptor, retry);
  });
}

// A native socket owned until it is handed on.
class OwnedSocket {
 public:
  explicit OwnedSocket(platform::SocketHandle s) : s_(s) {}
  OwnedSocket(OwnedSocket&& o) noexcept : s_(std::exchange(o.s_, platform::kInvalidSocket)) {}
  OwnedSocket& operator=(OwnedSocket&&) = delete;
  ~OwnedSocket() { platform::closeSocket(s_); }
  platform::SocketHandle native() const { return s_; }
  platform::SocketHandle release() { return std::exchange(s_, platform::kInvalidSocket); }

 private:
  platform::SocketHandle s_;
};

}  // namespace

Status LocalServer::serve(platform::TcpListener listener) {
  if (!impl_->ui) return fail("the local server has no launcher state");
  asio::io_context io{1};
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.assign(tcp::v4(), listener.release(), ec);
  if (ec) return fail("serve the local interface: " + ec.message());

  asio::thread_pool pool(kHandlerThreads);
  {
    Hub hub{.ui = *impl_->ui, .io = io, .pool = pool, .refused = impl_->refused, .abandoned = impl_->abandoned};
    asio::steady_timer retry(io);
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->stopping) {
        impl_->hub = &hub;
        impl_->acceptor = &acceptor;
        impl_->accepting = true;
        acceptNext(hub, acceptor, retry);
      }
    }
    // A failure that escapes a session's own containment ends only that
    // session; the loop goes on.
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        reportFault("event loop", e.what());
      }
    }
    {
      std::lock_guard lock(impl_->mu);
      impl_->hub = nullptr;
      impl_->acceptor = nullptr;
      impl_->accepting = false;
    }
    hub.lifetime.cancel();
    pool.join();
    // Handlers posted back after the loop ended end with the loop's queue,
    // while the hub is still there.
    io.restart();
    io.poll();
  }
  return {};
}

void LocalServer::shutdown() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return;
  impl_->stopping = true;
  if (!impl_->hub) return;
  Hub* hub = impl_->hub;
  tcp::acceptor* acceptor = impl_->acceptor;
  const auto grace = this->grace;
  asio::post(hub->io, [hub, acceptor, grace] {
    hub->stopping = true;
    error_code ignored;
    acceptor->close(ignored);
    // Connections waiting for a request end now; those handling one finish
    // it within the grace.
    hub->closeSessions(false);
    if (hub->sessions.empty()) return;
    hub->graceTimer.expires_after(grace);
    hub->graceTimer.async_wait([hub](error_code ec) {
      if (ec || hub->sessions.empty()) return;
      // Requests still running lose their connections, and the service
      // calls made for them end.
      hub->abandoned = true;
      hub->lifetime.cancel();
      hub->closeSessions(true);
    });
  });
}

bool LocalServer::adopt(platform::SocketHandle connected) {
  OwnedSocket owned(connected);
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping || !impl_->hub) return false;
  Hub* hub = impl_->hub;
  // Closed with the lambda when the loop ends before it runs.
  asio::post(hub->io, [hub, owned = std::move(owned)]() mutable {
    tcp::socket socket(hub->io);
    error_code ec;
    socket.assign(tcp::v4(), owned.native(), ec);
    if (ec) return reportFault("taking a connection", ec.message());
    owned.release();
    takeConnection(*hub, std::move(socket));
  });
  return true;
}

bool LocalServer::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepting;
}

bool LocalServer::abandonedConnections() const { return impl_->abandoned; }

size_t LocalServer::refusedConnections() const { return impl_->refused; }

}  // namespace cv::webui
