/*
 * Launches a program with its output captured through pipes, and talks HTTP/1.1 to a loopback port
 * with raw sockets. ServeProcess has no reader thread: pump() is what moves pipe bytes into out_
 * and err_, so output advances while a caller is in waitReady(), waitExit(), out() or err(). Two
 * kinds of exchange follow. httpExchange() asks for the connection to close and reads to its end,
 * while streamRequest() keeps the connection, cuts answers by Content-Length through readAnswer(),
 * and checks what the server does with the connection afterwards. Both hand the header to
 * parseAnswerHead(), and an HttpAnswer left at status 0 means that no usable answer arrived.
 */
#include "support/serve_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace cv::test {

ServeProcess::ServeProcess(const Sandbox& sandbox, const std::vector<std::string>& args, std::string program) {
  int outPipe[2], errPipe[2];
  // The close-on-exec flag keeps these descriptors out of the started program. dup2() clears it on
  // the copies at 1 and 2, so those two survive execve() while the originals close.
  if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argStore is complete, because a later insertion could move the
  // strings and leave argv dangling. envStore and envp follow the same order. Both vectors end
  // with the null pointer that execve() requires.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : const_cast<Sandbox&>(sandbox).env()) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The argument and environment arrays are built before the fork, so the child only makes system
  // calls. In a process with several threads, a child that allocated memory here could block on a
  // heap lock held by a thread it does not have.
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Standard input is /dev/null, so a program that reads it gets end of file at once instead of
    // sharing the test's input.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve() fails. 127 is the shell's code for a command that cannot be run,
    // and waitExit() reports it like another exit code. _exit() skips the exit handlers and stdio
    // buffers copied from the parent.
    _exit(127);
  }
  // The parent must drop its write ends: while one stays open, read() never reports end of file
  // and the draining loop in waitExit() would not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

ServeProcess::~ServeProcess() {
  // exitCode_ stays negative until waitExit() has reaped the child. After that the pid may belong
  // to another process, so it must not be signalled. The waitpid() after the kill keeps the child
  // from staying a zombie.
  if (exitCode_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Does one poll and at most one read of 8192 bytes per stream, so a larger backlog takes several
// calls. poll() skips entries with a negative descriptor. Once both streams are closed, the call
// is therefore just a sleep of `timeoutMs`, which the loop in waitExit() uses as its pause.
void ServeProcess::pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buf[8192];
  for (int i = 0; i < 2; ++i) {
    // A hangup can be reported without POLLIN, so it has to lead to a read too: that read returns
    // 0, and the stream is then marked closed with -1.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n <= 0) {
      close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    } else {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    }
  }
}

int ServeProcess::waitReady(std::chrono::milliseconds timeout) {
  // The closing newline is part of the match so that a port cut by a read boundary is not taken:
  // with "...:80" read so far and "80/\n" still to come, nothing matches until the line is whole,
  // and the result is 8080.
  static const std::regex ready("Cindervale Player is ready at http://127\\.0\\.0\\.1:([0-9]+)/\n");
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    std::smatch m;
    if (std::regex_search(out_, m, ready)) return std::stoi(m[1]);
    // With both streams at their end no further text can come, so the rest of the timeout is not
    // waited out.
    if (outFd_ < 0 && errFd_ < 0) return 0;
    pump(50);
  }
  return 0;
}

int ServeProcess::waitExit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // Pumping between the checks matters: a child that fills a pipe blocks in write() and would
  // never exit if nobody read it. A code already collected skips the loop, so a repeated call
  // returns the same value without a second waitpid().
  while (exitCode_ < 0) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by signal is mapped as a shell does it: SIGKILL, number 9, gives 128 + 9 = 137.
      // Either branch yields zero or more, which is what marks the child as reaped.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    pump(20);
  }
  while (outFd_ >= 0 || errFd_ >= 0) pump(100);
  return exitCode_;
}

std::string ServeProcess::out() {
  pump(0);
  return out_;
}

std::string ServeProcess::err() {
  pump(0);
  return err_;
}

namespace {

// The status line and header fields of an answer whose header ends at
// `headEnd`; field names in lower case.
void parseAnswerHead(const std::string& raw, size_t headEnd, HttpAnswer& a) {
  // Callers have checked that `raw` starts with the nine characters "HTTP/1.1 ", so the three
  // status digits sit at offset 9: "HTTP/1.1 404 Not Found" gives 404.
  a.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  // The last field's line break is the first half of the blank-line mark, so its `eol` equals
  // `headEnd`. The step of 2 then passes `headEnd` and ends the loop. An answer without fields
  // starts beyond it and skips the loop.
  while (pos < headEnd) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      // Spaces before the value are dropped, those after it stay. When a field name repeats, the
      // last value wins.
      a.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = eol + 2;
  }
}

}  // namespace

HttpAnswer httpExchange(int port, const std::string& method, const std::string& target, const std::string& host,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  HttpAnswer a;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return a;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  // The limit applies to each recv(), not to the whole answer. When it runs out recv() fails, the
  // read loop ends, and whatever has arrived is parsed.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return a;
  }
  // A signal arriving while the socket waits (any thread of this process may
  // take one) interrupts a call on a socket with a timeout: it is repeated.
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  // An empty `host` still sends a Host line, with an empty value; only the one-character marker
  // omits the line.
  if (host != "\x01") req += "Host: " + host + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // POST and PUT announce "Content-Length: 0" even without a body, so the server need not guess
  // whether one follows.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed send does not end the exchange, because a server may refuse a request early and its
    // answer can still be waiting to be read. MSG_NOSIGNAL turns a write to a closed peer into an
    // error instead of a SIGPIPE that would end the test process.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return a;
  parseAnswerHead(raw, headEnd, a);
  // The body is everything after the blank line, as received: Content-Length is not compared, and
  // chunk framing, if the server used it, is still in the text.
  a.body = raw.substr(headEnd + 4);
  return a;
}

HttpAnswer localRequest(int port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  return httpExchange(port, method, target, "127.0.0.1:" + std::to_string(port), headers, body);
}

namespace {

// Reads one answer (header and Content-Length body) from `fd` within
// `timeout`; `raw` keeps bytes read past it. Status 0 when none came.
HttpAnswer readAnswer(int fd, std::string& raw, std::chrono::milliseconds timeout, bool& eof) {
  HttpAnswer a;
  auto end = std::chrono::steady_clock::now() + timeout;
  // Returns true when the caller should look at `raw` again, which includes an interrupted call
  // that added nothing. False means the deadline passed or the stream ended; only the latter, or a
  // failed recv(), sets `eof`, so the caller can tell a silent connection from a closed one.
  auto fill = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;  // nothing read; wait again
    if (ready <= 0) return false;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      eof = true;
      return false;
    }
    raw.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t headEnd;
  while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return a;
  }
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0) return a;
  parseAnswerHead(raw, headEnd, a);
  // Without a Content-Length the body counts as empty, and bytes after the header stay in `raw`.
  size_t length = a.has("content-length") ? std::stoul(a.header("content-length")) : 0;
  while (raw.size() < headEnd + 4 + length) {
    if (!fill()) break;
  }
  a.body = raw.substr(headEnd + 4, length);
  // Consuming exactly one answer lets the next call start at a status line: with the blank line at
  // 100 and a length of 5, 100 + 4 + 5 = 109 bytes go. A body cut short is returned as far as it
  // came.
  raw.erase(0, std::min(raw.size(), headEnd + 4 + length));
  return a;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The descriptor may be non-blocking, so poll() waits for room before each send. The ten
    // seconds start anew after each partial send.
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int connectLoopback(int port, int sendBuffer, int receiveBuffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Sizes are set before connect() because TCP settles its window scaling in the handshake, so a
  // later change to the receive buffer might not take full effect.
  if (sendBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint64_t socketBufferSlack(int sendBuffer) {
  uint64_t rmemMax = 6 << 20;
  std::ifstream f("/proc/sys/net/ipv4/tcp_rmem");
  uint64_t lo = 0, initial = 0, high = 0;
  // The third number is the maximum of the receive buffer; 6 MiB stands in when the file cannot be
  // read. With that value and a 65536-byte send buffer the result is 6291456 + 131072 + 65536 =
  // 6488064.
  if (f >> lo >> initial >> high) rmemMax = high;
  // The kernel doubles the asked send buffer for its own bookkeeping.
  return rmemMax + 2 * static_cast<uint64_t>(sendBuffer) + 65536;
}

StreamedAnswer streamRequest(int port, const std::string& head, Framing framing, uint64_t size, int sendBuffer,
                             const std::string& content) {
  if (!content.empty()) size = content.size();
  StreamedAnswer out;
  int fd = connectLoopback(port, sendBuffer);
  if (fd < 0) return out;
  // Non-blocking mode keeps a send larger than the free buffer space from stalling, so the loop
  // below returns to poll() and can notice an early answer.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string header = head + "\r\n";
  if (framing == Framing::length) header += "Content-Length: " + std::to_string(size) + "\r\n";
  if (framing == Framing::chunked) header += "Transfer-Encoding: chunked\r\n";
  header += "\r\n";
  if (!sendAll(fd, header)) {
    close(fd);
    return out;
  }
  const auto headerSent = std::chrono::steady_clock::now();
  bool answered = false;

  // The body, sent while the server has not answered.
  const std::string data(16384, 'a');
  std::string pending;
  uint64_t produced = 0;
  bool finished = framing == Framing::none;
  // Loads the next piece, at most 16384 bytes, into `pending`. Chunked, a size of 20000 becomes a
  // chunk headed "4000" (16384 bytes), then one headed "e20" (3616 bytes) with the closing "0"
  // chunk attached. Filler is read from offset 0 each time, while `content` continues at
  // `produced`.
  auto next = [&] {
    uint64_t n = std::min<uint64_t>(data.size(), size - produced);
    const std::string& from = content.empty() ? data : content;
    size_t at = content.empty() ? 0 : static_cast<size_t>(produced);
    if (framing == Framing::length) {
      pending.assign(from, at, n);
    } else {
      char hex[32];
      snprintf(hex, sizeof hex, "%llx\r\n", static_cast<unsigned long long>(n));
      pending = hex;
      pending.append(from, at, n);
      pending += "\r\n";
      if (produced + n == size) pending += "0\r\n\r\n";
    }
    produced += n;
  };
  // An empty chunked body still needs its closing chunk. With a length of 0 there is nothing to
  // send, and the loop below is skipped.
  if (!finished && size == 0) {
    if (framing == Framing::chunked) pending = "0\r\n\r\n";
    produced = 0;
  } else if (!finished) {
    next();
  }
  while (!pending.empty()) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 10000) <= 0) break;  // neither reading nor answering
    // Readability is tested before writing, so the body stops as soon as the server answers or
    // hangs up, even if the socket could take more.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      out.firstByte =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - headerSent);
      answered = true;
      break;
    }
    ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.bodySent += static_cast<uint64_t>(n);
    pending.erase(0, static_cast<size_t>(n));
    if (pending.empty() && produced < size) next();
  }

  if (!answered) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 10000);
    out.firstByte =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - headerSent);
  }
  std::string raw;
  bool eof = false;
  out.answer = readAnswer(fd, raw, std::chrono::seconds(10), eof);
  if (out.answer.status == 0) {
    close(fd);
    out.closed = true;
    return out;
  }
  // The second request needs a fully sent body; otherwise the server could take its bytes for the
  // rest of the first one. `raw` is passed on because it may already hold bytes read past the
  // first answer.
  if (pending.empty() && !eof) {
    // A second request on the same connection.
    std::string second = "GET /api/operation HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (sendAll(fd, second)) {
      HttpAnswer again = readAnswer(fd, raw, std::chrono::seconds(5), eof);
      out.keptOpen = again.status == 200;
    }
  }
  if (!out.keptOpen && !eof) {
    // The server ends the connection: the peer's end (or a reset) shows
    // within the wait.
    char buf[16384];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!eof && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) eof = true;
    }
  }
  out.closed = eof;
  close(fd);
  return out;
}

}  // namespace cv::test
