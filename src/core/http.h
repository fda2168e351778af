// The HTTP client: every outgoing request goes through here (libcurl).
//
// One request is one call of `HttpClient::send`: the reply's status and
// headers go to the sink's `onResponse`, the body streams into `onData`, and
// either callback can stop the transfer with an error. The context bounds the
// whole exchange (connect, send, body) and cancels it within milliseconds.
// Redirects are followed by this client, one hop at a time, under the
// client's policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace cv {

struct HttpHeaders {
  std::vector<std::pair<std::string, std::string>> items;

  // First value of the header (name compared ignoring case), or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  void set(std::string name, std::string value);
  void add(std::string name, std::string value) { items.emplace_back(std::move(name), std::move(value)); }
  void remove(std::string_view name);
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // The body, given whole ...
  std::optional<std::string> body;
  // ... or streamed: fills up to `size` bytes and returns how many, 0 at the
  // end, or an error. `bodyLength` is sent as Content-Length when known (-1:
  // chunked). A streamed body cannot be replayed on a 307/308 redirect.
  std::function<Result<size_t>(char* buf, size_t size)> bodySource;
  int64_t bodyLength = -1;
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // "404 Not Found"
  HttpHeaders headers;
  int64_t contentLength = -1;  // declared length, -1 when unknown
  std::string url;             // the URL that answered (after redirects)
};

// Receives the reply. `onResponse` runs once for the final reply before any
// body byte; `onData` runs for each piece of the body.
struct HttpSink {
  std::function<Status(const HttpResponse&)> onResponse;
  std::function<Status(std::string_view)> onData;
};

// The standard reason phrase for a status code ("Not Found"), or "" when
// the code has none.
std::string_view httpReasonPhrase(int status);
std::string httpStatusLine(int status);

struct RedirectHop {
  const HttpRequest& next;              // the request about to be sent
  const std::vector<std::string>& via;  // URLs already requested, oldest first
};

// How one hop (the first request or a followed redirect) may connect: extra
// curl resolve pins, and when not empty, the only numeric addresses a new
// connection of this hop may go to.
struct HttpHopRoute {
  std::vector<std::string> resolve;
  std::vector<std::string> allowedAddresses;
};

struct HttpClientOptions {
  // Redirect policy: follow at most `maxRedirects` hops ("stopped after N
  // redirects"); when `refuseRedirects` is set, a redirect ends the request
  // with that message; `checkRedirect` may refuse a hop with an error.
  int maxRedirects = 10;
  std::optional<std::string> refuseRedirects;
  std::function<Status(const RedirectHop&)> checkRedirect;
  // Headers that are kept on a redirect to another host; Authorization and
  // Cookie are dropped there unless listed.
  bool keepSensitiveHeadersAcrossHosts = false;
  // Whether the http_proxy family of variables applies.
  bool useProxy = true;
  // Overall limit per request (0: none beyond the context's deadline).
  std::chrono::milliseconds timeout{0};
  // Called with the numeric address and port before each connection; an
  // error refuses the connection and ends the request with that error.
  std::function<Status(const std::string& address, int port)> connectHook;
  // Extra curl resolve pins ("host:port:address").
  std::vector<std::string> resolve;
  // Called before every hop with the URL about to be requested; an error
  // refuses the hop and ends the request with that error.
  std::function<Result<HttpHopRoute>(const Context&, const std::string& url)> routeHop;
  // Called with the peer's numeric address and port once a connection (new
  // or reused) is ready and before the request is sent on it; an error ends
  // the request with that error.
  std::function<Status(const std::string& address, int port)> connectedHook;
  // Only https URLs are requested.
  bool httpsOnly = false;
  // Limit for establishing a connection (0: curl's default).
  std::chrono::milliseconds connectTimeout{0};
  // TCP keep-alive idle time and probe interval (0: curl's default).
  std::chrono::seconds keepAliveInterval{0};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and delivers the final reply to the sink. Transport
  // failures read `Get "URL": <reason>`; a sink error is returned unchanged.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req, const HttpSink& sink) const;

  const HttpClientOptions& options() const { return opts_; }

 private:
  struct Pool;
  HttpClientOptions opts_;
  std::unique_ptr<Pool> pool_;
};

// The program's shared client for catalogue reads: default transport,
// at most 10 redirects, no client-level timeout.
HttpClient& defaultHttpClient();

// Reads a body into memory up to `limit` bytes. Hitting the limit stops the
// transfer and marks the result truncated (not an error).
struct LimitedBody {
  std::string data;
  bool truncated = false;
};

// Sends `req` and reads the reply's body into memory, keeping at most the
// limit that `limitFor` picks from the reply; the transfer stops there and
// the body is marked truncated (not an error).
Result<HttpResponse> sendAndRead(const HttpClient& client, const Context& ctx, const HttpRequest& req,
                                 const std::function<int64_t(const HttpResponse&)>& limitFor, LimitedBody& body);

// Go-style method text for error messages ("Get", "Post", ...).
std::string methodTitle(std::string_view method);

}  // namespace cv
