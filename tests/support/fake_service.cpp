/*
 * Runs an HTTP server on a background thread and answers from a table of exact routes that may
 * change while it runs. Every handled request goes through dispatch(), which records it, looks up
 * its handler and runs it. The mutex guards the routes, the recorded requests and the stopped
 * flag, since the test and the server's threads share them. Construction returns only when the
 * server accepts connections, and stop() ends the thread.
 */
#include "support/fake_service.h"

#include <stdexcept>

namespace cv::test {

FakeService::FakeService() : FakeService(std::make_unique<httplib::Server>(), "http") {}

FakeService::FakeService(std::unique_ptr<httplib::Server> server, std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  start();
}

void FakeService::start() {
  // One request per connection, answered with "Connection: close": an idle
  // kept-alive connection would delay stop(). The wait for the first request
  // must not be zero, or a connection whose request has not arrived yet at
  // the first look (a loaded machine) is closed unanswered.
  server_->set_keep_alive_max_count(1);
  server_->set_keep_alive_timeout(2);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  // One catch-all handler per method leaves the routing to dispatch(), so routes can be added
  // after the server has started.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Delete(".*", h);
  server_->Patch(".*", h);
  server_->Options(".*", h);
  // Binding happens before the thread starts, so the port is already known when url() is first
  // called.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0 || !server_->is_valid()) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the accept loop runs would leave that loop blocked forever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
  {
    // The lock covers only the flag. Holding it during the join could deadlock, because a request
    // still being handled needs the same mutex in dispatch(). A repeated call, such as the
    // destructor's after an explicit stop(), returns at once.
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

void FakeService::route(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lk(mu_);
  std::string key = method + " " + path;
  // Replacing in place keeps one entry per key, so the first match in dispatch() is also the
  // latest handler.
  for (auto& [k, v] : routes_) {
    if (k == key) {
      v = std::move(h);
      return;
    }
  }
  routes_.emplace_back(key, std::move(h));
}

void FakeService::reply(const std::string& path, int status, std::string body, std::string contentType) {
  // The handler owns copies of the body and content type, because it runs on a server thread after
  // reply() has returned.
  route("GET", path, [status, body = std::move(body), contentType](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType);
  });
}

void FakeService::setServers(const json::Value& list) { reply("/api/player-servers", 200, list.dump()); }

void FakeService::setManifest(const std::string& tenant, const std::string& server, const json::Value& manifest) {
  reply("/api/player-servers/" + tenant + "/" + server, 200, manifest.dump());
}

void FakeService::setBlueprints(const json::Value& list) { reply("/api/modsets", 200, list.dump()); }

void FakeService::setBlueprint(const std::string& slug, const json::Value& detail) {
  reply("/api/modsets/" + slug, 200, detail.dump());
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t FakeService::requestCount(const std::string& path) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // Each comparison adds 0 or 1. Stored paths have no query, so "/a?x=1" counts under "/a".
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

void FakeService::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void FakeService::dispatch(const httplib::Request& req, httplib::Response& res) {
  // The handler is copied under the lock and called after its release. It can therefore be slow or
  // call route() itself without blocking others, and replacing it meanwhile does not affect the
  // running copy.
  Handler h;
  {
    std::lock_guard lk(mu_);
    std::string query;
    auto q = req.target.find('?');
    if (q != std::string::npos) query = req.target.substr(q + 1);
    std::string rawPath = q == std::string::npos ? req.target : req.target.substr(0, q);
    // Recording comes before the lookup, so requests that end in a 404 are listed too.
    requests_.push_back(RecordedRequest{req.method, rawPath, query, req.headers, req.body});
    // Match on the raw (still escaped) path so tests see exactly what was sent.
    std::string key = req.method + " " + rawPath;
    for (const auto& [k, v] : routes_) {
      if (k == key) {
        h = v;
        break;
      }
    }
  }
  if (!h) {
    res.status = 404;
    res.set_content(R"({"error":"not found"})", "application/json");
    return;
  }
  h(req, res);
}

}  // namespace cv::test
