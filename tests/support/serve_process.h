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
// A new connection to 127.0.0.1:port, or -1. A buffer size above zero sets
// the socket's send or receive buffer before it connects.
int connectLoopback(int port, int sendBuffer = 0, int receiveBuffer = 0);

// How a streamed request carries its body.
enum class Framing { none, length, chunked };

// What a client saw when it sent a request and streamed its body until the
// server answered or the body was complete.
struct StreamedAnswer {
  HttpAnswer answer;
  uint64_t bodySent = 0;  // body bytes (chunk framing included) the socket took
  bool closed = false;    // the connection ended after the answer
  // The server answered a second request (GET /api/operation) on the same
  // connection.
  bool keptOpen = false;
  // From the end of the header to the answer's first byte.
  std::chrono::microseconds firstByte{0};
};

// Sends `head` (request line and header fields, without the final empty
// line; Content-Length or Transfer-Encoding are added for `framing`), then
// streams `size` body bytes until the server answers, then reads the
// answer and tries a second request on the same connection when it stays
// open. The body is `content` when it is not empty (then `size` is its
// size), else `size` bytes of filler. The socket's send buffer is
// `sendBuffer` bytes.
StreamedAnswer streamRequest(int port, const std::string& head, Framing framing, uint64_t size,
                             int sendBuffer = 64 << 10, const std::string& content = {});

// The most a loopback socket pair can hold in flight: the client's send
// buffer and the largest receive buffer the system grows to.
uint64_t socketBufferSlack(int sendBuffer = 64 << 10);

// The usual local request: Host "127.0.0.1:port".
HttpAnswer localRequest(int port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "");

}  // namespace cv::test
