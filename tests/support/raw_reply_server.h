// A server on 127.0.0.1 (random free port) that answers every connection
// with the same bytes, written as given, once the request's header ends.
// For replies that no HTTP library would produce.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace cv::test {

class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply);
  ~RawReplyServer();
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;

 private:
  void serve();
  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace cv::test
