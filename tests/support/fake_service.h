// An in-process fake of the Cindervale service on 127.0.0.1 (random free
// port) that a test configures and that records the requests it received.
//
// Routes are exact paths per method; handlers can be added at any time.
// Feature-specific hosting (packages, provider links, owner endpoints) lives
// in its own files and registers routes through `route`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/json.h"

namespace cv::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  httplib::Headers headers;
  std::string body;
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeService();
  virtual ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT" ("https://..." for a TLS host)
  std::string url() const;
  int port() const { return port_; }

  // Registers or replaces the handler of `method` + exact `path`.
  void route(const std::string& method, const std::string& path, Handler h);

  // A fixed JSON (or any) answer.
  void reply(const std::string& path, int status, std::string body, std::string contentType = "application/json");
  // The catalogue.
  void setServers(const json::Value& list);
  void setManifest(const std::string& tenant, const std::string& server, const json::Value& manifest);
  void setBlueprints(const json::Value& list);
  void setBlueprint(const std::string& slug, const json::Value& detail);

  std::vector<RecordedRequest> requests() const;
  size_t requestCount(const std::string& path) const;
  void clearRequests();

  // Stops answering; pending requests finish.
  void stop();

 protected:
  // A host on the given server (an httplib::SSLServer for https); `scheme`
  // is what url() names.
  FakeService(std::unique_ptr<httplib::Server> server, std::string scheme);

 private:
  void start();
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Handler>> routes_;  // key: METHOD + " " + path
  std::vector<RecordedRequest> requests_;
  bool stopped_ = false;
};

}  // namespace cv::test
