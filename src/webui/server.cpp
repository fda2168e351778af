#include "webui/server.h"

#include <httplib.h>

#include <condition_variable>
#include <future>
#include <optional>
#include <mutex>
#include <thread>

#include "activation/mutation.h"
#include "activation/records.h"
#include "activation/recovery.h"
#include "core/http.h"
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

// Connection threads in flight, shared with the threads themselves so that a
// thread that outlives the grace never touches freed memory.
struct ConnectionCount {
  std::mutex mu;
  std::condition_variable zero;
  int64_t active = 0;
};

// One thread per connection (the library's pool would cap the number of
// open connections); shutting down waits at most the grace.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(std::shared_ptr<ConnectionCount> count, std::chrono::milliseconds grace,
                      std::function<std::chrono::steady_clock::time_point()> stopTime)
      : count_(std::move(count)), grace_(grace), stopTime_(std::move(stopTime)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(count_->mu);
      ++count_->active;
    }
    std::thread([count = count_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(count->mu);
      if (--count->active == 0) count->zero.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(count_->mu);
    count_->zero.wait_until(lock, stopTime_() + grace_, [&] { return count_->active == 0; });
  }

 private:
  std::shared_ptr<ConnectionCount> count_;
  std::chrono::milliseconds grace_;
  std::function<std::chrono::steady_clock::time_point()> stopTime_;
};

ApiRequest toApiRequest(const httplib::Request& req, bool withBody) {
  ApiRequest out;
  out.method = req.method;
  out.path = req.path;
  size_t q = req.target.find('?');
  if (q != std::string::npos) out.rawQuery = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) out.headers.add(name, value);
  if (withBody) out.body = req.body;
  return out;
}

void fromApiResponse(const ApiResponse& in, httplib::Response& res) {
  res.status = in.status;
  for (const auto& [name, value] : in.headers.items) res.set_header(name, value);
  res.body = in.body;
}

}  // namespace

struct LocalServer::Impl : httplib::Server {
  LocalUI* ui = nullptr;
  std::shared_ptr<ConnectionCount> connections = std::make_shared<ConnectionCount>();
  std::mutex stopMu;
  std::chrono::steady_clock::time_point stoppedAt;
  std::atomic<bool> abandoned{false};

  bool serveOn(platform::SocketHandle sock) {
    svr_sock_ = sock;
    return listen_after_bind();
  }
  // False once stop() has closed the listening socket.
  bool listening() const { return svr_sock_ != INVALID_SOCKET; }
};

LocalServer::LocalServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.new_task_queue = [this] {
    return new ThreadPerConnection(impl_->connections, grace, [this] {
      std::lock_guard lock(impl_->stopMu);
      return impl_->stoppedAt;
    });
  };
  // Idle keep-alive connections end quickly so that a shutdown stays within
  // its grace.
  s.set_keep_alive_timeout(1);
  s.set_keep_alive_max_count(100000);
  s.set_read_timeout(std::chrono::seconds(10));
  s.set_payload_max_length(largestBodyLimit());
  // The library reads the body of these methods only after the pre-routing
  // step; a body left unread would be taken for the next request on the
  // connection. Such requests are answered by the handler below, after the
  // body was read, with the answer the guard and route checks chose before.
  static thread_local std::optional<ApiResponse> decided;
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Range requests are not answered in parts.
    const_cast<httplib::Request&>(req).ranges.clear();
    // Answers go out uncompressed: the library would compress every text and
    // JSON answer anew with Brotli at its slowest setting (~3 ms per KiB),
    // which on the loopback link costs far more than the bytes it saves.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    decided.reset();
    auto answer = dispatch(*impl_->ui, toApiRequest(req, false), false);
    bool bodyFollows = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    if (!answer) return httplib::Server::HandlerResponse::Unhandled;  // the route reads the body
    if (bodyFollows) {
      decided = std::move(answer);
      return httplib::Server::HandlerResponse::Unhandled;
    }
    fromApiResponse(*answer, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<ApiResponse> answer;
    answer.swap(decided);
    if (!answer) answer = dispatch(*impl_->ui, toApiRequest(req, true), true);
    if (answer) fromApiResponse(*answer, res);
  };
  // A body over the server's limit ends in the library's 413; the route
  // still answers it (in its own words where it has a limit of its own).
  s.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
    if (res.status != 413 || !impl_->ui) return httplib::Server::HandlerResponse::Unhandled;
    decided.reset();
    ApiRequest tooLarge = toApiRequest(req, false);
    tooLarge.bodyTooLarge = true;
    auto answer = dispatch(*impl_->ui, tooLarge, true);
    if (!answer) return httplib::Server::HandlerResponse::Unhandled;
    fromApiResponse(*answer, res);
    return httplib::Server::HandlerResponse::Handled;
  }));
  s.Post(".*", withBody);
  s.Put(".*", withBody);
  s.Patch(".*", withBody);
  s.Delete(".*", withBody);
}

LocalServer::~LocalServer() {
  if (impl_->abandoned) {
    // Connection threads still use the server after the grace; the process
    // is about to end, so the server is left to them.
    (void)impl_.release();
  }
}

void LocalServer::attach(LocalUI& ui) { impl_->ui = &ui; }

Status LocalServer::serve(platform::TcpListener listener) {
  if (!impl_->ui) return fail("the local server has no launcher state");
  bool ok = impl_->serveOn(listener.release());
  {
    std::lock_guard lock(impl_->connections->mu);
    impl_->abandoned = impl_->connections->active != 0;
  }
  if (!ok && impl_->listening()) return fail("the local server stopped unexpectedly");
  return {};
}

void LocalServer::shutdown() {
  {
    std::lock_guard lock(impl_->stopMu);
    impl_->stoppedAt = std::chrono::steady_clock::now();
  }
  impl_->stop();
}

bool LocalServer::running() const { return impl_->is_running(); }

bool LocalServer::abandonedConnections() const { return impl_->abandoned; }

// ---- Start-up ----------------------------------------------------------------------

bool existingLauncher(const std::string& pageLink) {
  std::string base = pageLink;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpClientOptions opts;
  opts.timeout = std::chrono::milliseconds(1500);
  opts.useProxy = false;
  HttpClient client(opts);
  HttpRequest req;
  req.url = base + "/api/status";
  LimitedBody body;
  auto res = sendAndRead(
      client, Context::background(), req, [](const HttpResponse&) { return int64_t{65536}; }, body);
  if (!res || res->status != 200) return false;
  struct StatusProbe {
    std::string launcherVersion;
    static constexpr auto jsonFields() {
      return std::make_tuple(json::field("launcherVersion", &StatusProbe::launcherVersion));
    }
  } probe;
  if (!json::decodeFirst(body.data, probe)) return false;
  return !probe.launcherVersion.empty();
}

namespace {

std::string pageLinkFor(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Takes the port (or, for the default port only, the first free fallback);
// nullopt with success when a running instance was opened instead.
Result<std::optional<platform::TcpListener>> takePort(const ServeOptions& o) {
  auto first = platform::TcpListener::listen("127.0.0.1", o.port);
  if (first) return std::optional<platform::TcpListener>(std::move(*first));
  auto opened = [&](int port) {
    std::string link = pageLinkFor(port);
    return o.open && existingLauncher(link) && openURL(link).has_value();
  };
  if (opened(o.port)) return std::optional<platform::TcpListener>();
  if (o.port == kDefaultPort) {
    for (int port = kDefaultPort + 1; port <= kDefaultPort + 10; ++port) {
      auto l = platform::TcpListener::listen("127.0.0.1", port);
      if (l) return std::optional<platform::TcpListener>(std::move(*l));
      if (opened(port)) return std::optional<platform::TcpListener>();
    }
  }
  return fail(Error::withCause(
      fmt::format("could not start the local launcher on 127.0.0.1:{}: {}", o.port, first.error().message()),
      first.error()));
}

}  // namespace

Status runServe(const ServeOptions& o, std::ostream& out) {
  if (o.port < 1024 || o.port > 65535) return fail("-port must be between 1024 and 65535");
  auto root = dataRoot();
  if (!root) return fail(root.error());

  auto taken = takePort(o);
  if (!taken) return fail(taken.error());
  std::optional<platform::TcpListener>& listening = *taken;
  if (!listening) return {};
  platform::TcpListener listener = std::move(*listening);
  std::string link = pageLinkFor(listener.port());

  std::string flagAPI = normalizeAPI(o.api);
  std::string origin;
  std::optional<ActiveState> active;
  Status started = withOperationLockAt(*root, [&](const fs::path& dataDir) -> Status {
    auto config = loadConfig(dataDir);
    if (!config) return fail(config.error());
    if (!o.gameDir.empty()) {
      if (auto st = setConfiguredGameDir(*config, o.gameDir); !st) return st;
    }
    origin = !flagAPI.empty() ? flagAPI : !config->apiUrl.empty() ? config->apiUrl : kDefaultServiceOrigin;
    config->apiUrl = origin;
    if (auto install = detectGameInstall(config->gameDir); install && !gameRunning()) {
      if (auto st = recoverActivation(Mutator(), dataDir, pathFromText(install->path), *config); !st) {
        return fail(st.error().wrap("recover previous managed-mod switch"));
      }
    }
    if (auto st = saveConfig(dataDir, config->apiUrl, config->gameDir, config->active); !st) return st;
    active = config->active;
    return {};
  });
  if (!started) return started;

  LocalServer server;
  std::promise<void> shutdownDone;
  auto shutdownFinished = shutdownDone.get_future();
  auto ui = std::make_unique<LocalUI>(*root, origin, [&] {
    server.shutdown();
    shutdownDone.set_value();
  });
  ui->startGameWatch(active, 0);
  server.attach(*ui);

  out << "Cindervale Player is ready at " << link << "\n";
  out.flush();
  if (o.open) (void)openURL(link);

  Status served = server.serve(std::move(listener));
  if (served) shutdownFinished.wait();
  ui->close();
  if (server.abandonedConnections()) {
    // Requests still running after the grace may reach the launcher state
    // until the process ends.
    (void)ui.release();
  }
  return served;
}

}  // namespace cv::webui
