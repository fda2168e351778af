// Running the program's local server as a child process, and plain HTTP/1.1
// exchanges with it over a socket (every byte of the request under the
// test's control: Host values, unclean paths, methods).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace cv::test {

class ServeProcess {
 public:
  // Starts the program (or a copy of it at `program`) with `args` in the
  // sandbox's environment.
  ServeProcess(const Sandbox& sandbox, const std::vector<std::string>& args, std::string program = playerBinary());
  ~ServeProcess();  // kills the program when it still runs
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // Waits for the ready line and returns the port it names; 0 when the
  // program ended first or nothing came within `timeout`.
  int waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the program to end; its exit code, or -1 after `timeout`.
  int waitExit(std::chrono::milliseconds timeout);
  int pid() const { return pid_; }
  std::string out();
  std::string err();

 private:
  void pump(int timeoutMs);
  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  int exitCode_ = -1;
};

struct HttpAnswer {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

// Sends one request on a new connection to 127.0.0.1:port. `host` is the
// Host header's value; nullptr-like "\x01" leaves the header out. A body
// gets a Content-Length.
HttpAnswer httpExchange(int port, const std::string& method, const std::string& target, const std::string& host,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "");
// The usual local request: Host "127.0.0.1:port".
HttpAnswer localRequest(int port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "");

}  // namespace cv::test
