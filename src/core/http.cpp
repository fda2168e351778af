/*
 * Sends HTTP requests through libcurl and streams the replies to the caller's callbacks.
 * HttpClient::send borrows a pair of curl handles from a mutex-guarded pool, then runs one
 * transfer per hop, with a fresh Transfer that the libcurl callbacks fill in. headerCallback has
 * to settle status, headers and the redirect decision before writeCallback passes body bytes on. A
 * callback cannot hand an Error through libcurl, so it leaves one in Transfer::failure and aborts,
 * and send reads it afterwards. Redirects are followed by the loop in send, so routing, limits and
 * header rules apply on each hop.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include <boost/url.hpp>

#include "core/enum_names.h"
#include "core/http_test_routing.h"
#include "core/text.h"
#include "core/url_redact.h"
#include "platform/net.h"

namespace cv {

// ---- Headers ---------------------------------------------------------------

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  // The headers are a list rather than a map, so order and repeats survive; here the first match
  // wins.
  for (const auto& [k, v] : items) {
    if (equalFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

// Returns the matches in list order, for headers that may repeat, such as Set-Cookie. An empty
// vector means the header is absent.
std::vector<std::string> HttpHeaders::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items) {
    if (equalFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

// Drops the entries of that name, whatever their case, before adding the new one, so the header
// moves to the end of the list. The name may be moved from only after remove has read it.
void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  items.emplace_back(std::move(name), std::move(value));
}

// The name must not view a string inside items, because erase_if moves entries while it is still
// comparing.
void HttpHeaders::remove(std::string_view name) {
  std::erase_if(items, [&](const auto& p) { return equalFoldASCII(p.first, name); });
}

// The 53 in the type is the number of entries below, so change both together.
constexpr EnumNames<int, 53> kReasonPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
    {511, "Network Authentication Required"},
}};

std::string_view httpReasonPhrase(int status) { return enumName(kReasonPhrases, status); }

// A code without a phrase gives the bare number: 404 becomes "404 Not Found", 299 stays "299".
std::string httpStatusLine(int status) {
  auto reason = httpReasonPhrase(status);
  if (reason.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

// Only the first character is raised, and only if it is an ASCII letter: "DELETE" gives "Delete",
// "M-SEARCH" gives "M-search", and an empty method stays empty.
std::string methodTitle(std::string_view method) {
  std::string out = toLowerASCII(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// ---- Client ----------------------------------------------------------------

namespace {

// Runs from the HttpClient constructor, before a pool can create handles. The once_flag lets
// clients be constructed on several threads with a single global initialisation.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The multi handle holds the connection cache, so keeping the pair together lets a later request
// reuse open connections. The easy handle is cleaned up first because it may still refer to the
// multi handle.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// State of one transfer (one hop).
struct Transfer {
  // These three are borrowed: they point at the client's options and at arguments or locals of
  // send, which outlive the transfer.
  const HttpClientOptions* opts = nullptr;
  const HttpSink* sink = nullptr;
  const HttpRequest* req = nullptr;

  // Reply being received.
  int status = 0;
  HttpHeaders headers;
  bool headersDone = false;
  bool isRedirect = false;       // this reply will be followed, its body dropped
  // Also decides how send reports a failure: before delivery the error is wrapped with method and
  // URL, afterwards it is returned as it is.
  bool delivered = false;        // onResponse called
  std::optional<Error> failure;  // error from a callback; ends the request

  // Request body.
  size_t bodyOffset = 0;

  // Addresses new connections of this hop may go to (empty: any).
  std::vector<std::string> allowedAddresses;
};

// 300 and 304 are not in the list, so those replies go to the sink as final ones even when they
// carry a Location.
bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The code of a status line ("HTTP/1.1 404 Not Found"): three digits
// followed by the end of the line or a blank; anything else is no status.
std::string_view statusText(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view rest = line.substr(sp + 1);
  return rest.substr(0, rest.find(' '));
}

std::optional<int> parseStatusCode(std::string_view line) {
  std::string_view code = statusText(line);
  auto v = parseInt64(code);
  // The length test rejects codes such as "0200", and the lower bound rejects three-character
  // numbers such as "099" or "-12".
  if (code.size() != 3 || !v || *v < 100) return std::nullopt;
  return static_cast<int>(*v);
}

// libcurl calls this for one header line at a time, including the status line and the blank line
// that closes a block. Returning anything but size * n aborts the transfer.
size_t headerCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
  if (trimmed.starts_with("HTTP/")) {
    // A new reply (after 1xx, or a proxy CONNECT reply).
    t->headers.items.clear();
    t->headersDone = false;
    t->status = 0;
    auto status = parseStatusCode(trimmed);
    if (!status) {
      t->failure = Error(fmt::format("malformed HTTP status code {}", quote(statusText(trimmed))));
      return 0;  // ends the transfer
    }
    t->status = *status;
    return size * n;
  }
  if (trimmed.empty()) {
    // The blank line closes a 1xx block, but the final reply is still to come, so headersDone
    // stays false and the next status line clears these headers.
    if (t->status >= 100 && t->status < 200) return size * n;  // informational
    t->headersDone = true;
    // Decided here because body bytes follow the blank line and writeCallback must know whether to
    // drop them. A redirect status without a Location counts as a final reply.
    t->isRedirect = isRedirectStatus(t->status) && t->headers.get("Location").has_value();
    return size * n;
  }
  // Splits at the first colon, so a value may contain more of them: "Host: a:80" gives "a:80". A
  // line without a colon is skipped.
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    std::string name(trimASCIISpace(trimmed.substr(0, colon)));
    std::string value(trimASCIISpace(trimmed.substr(colon + 1)));
    t->headers.add(std::move(name), std::move(value));
  }
  return size * n;
}

// A missing header and one that is not a number both give -1, the mark for an unknown length.
int64_t parseLength(const HttpHeaders& h) {
  auto v = h.get("Content-Length");
  return v ? parseInt64(*v).value_or(-1) : -1;
}

HttpResponse responseOf(const Transfer& t, const std::string& url) {
  return HttpResponse{t.status, httpStatusLine(t.status), t.headers, parseLength(t.headers), url};
}

// Called from writeCallback on the first body bytes and from send for a reply without any; the
// flag keeps onResponse to one call. It is set before the call, so an error from onResponse
// already counts as the sink's own.
Status deliverResponse(Transfer* t, const std::string& url) {
  if (t->delivered) return {};
  t->delivered = true;
  if (!t->sink->onResponse) return {};
  return t->sink->onResponse(responseOf(*t, url));
}

size_t writeCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * n;
  // Claiming the bytes as consumed lets the transfer finish normally, which leaves the connection
  // reusable for the next hop.
  if (t->isRedirect) return total;  // body of a followed redirect
  if (!t->delivered) {
    auto st = deliverResponse(t, t->req->url);
    if (!st) {
      t->failure = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  // Without an onData callback the body is still read, but discarded.
  if (t->sink->onData && total > 0) {
    auto st = t->sink->onData(std::string_view(data, total));
    if (!st) {
      t->failure = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return total;
}

size_t readCallback(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t cap = size * n;
  if (t->req->body) {
    const std::string& b = *t->req->body;
    // bodyOffset never passes the body's size, so the subtraction cannot wrap. With 10 bytes and
    // room for 4, successive calls give 4, 4, 2 and then 0, which tells curl that the body has
    // ended.
    size_t take = std::min(cap, b.size() - t->bodyOffset);
    std::copy_n(b.data() + t->bodyOffset, take, buf);
    t->bodyOffset += take;
    return take;
  }
  if (t->req->bodySource) {
    // The source keeps its own position and cannot be rewound from here, which is why send refuses
    // to repeat such a body on a redirect.
    auto r = t->req->bodySource(buf, cap);
    if (!r) {
      t->failure = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }
  return 0;
}

// curl runs this once the connection is ready and before the request goes out, so an error here
// stops the request from being sent.
int prereqCallback(void* user, char* primaryIP, char* /*localIP*/, int primaryPort, int /*localPort*/) {
  auto* t = static_cast<Transfer*>(user);
  if (t->opts->connectedHook) {
    auto st = t->opts->connectedHook(primaryIP ? primaryIP : "", primaryPort);
    if (!st) {
      if (!t->failure) t->failure = st.error();
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

// Runs when curl needs a new socket, after name resolution, so the checks see the numeric address
// that is really about to be dialled. A reused connection does not come through here.
curl_socket_t openSocketCallback(void* user, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && (t->opts->connectHook || !t->allowedAddresses.empty())) {
    const platform::SocketEndpoint peer = platform::describeSocketAddress(&addr->addr);
    const std::string& host = peer.host;
    const int port = peer.port;
    if (!t->allowedAddresses.empty() &&
        std::none_of(t->allowedAddresses.begin(), t->allowedAddresses.end(),
                     [&](const std::string& a) { return platform::sameNumericAddress(a, host); })) {
      // An earlier failure is kept, since curl may go on to try further addresses of the host.
      // send looks at failure before curl's result, so one refusal fails the request.
      if (!t->failure) t->failure = Error(fmt::format("connection to unvetted address {} refused", host));
      return CURL_SOCKET_BAD;
    }
    if (t->opts->connectHook) {
      auto st = t->opts->connectHook(host, port);
      if (!st) {
        if (!t->failure) t->failure = st.error();
        return CURL_SOCKET_BAD;
      }
    }
  }
  return static_cast<curl_socket_t>(platform::openSocket(addr->family, addr->socktype, addr->protocol));
}

// The override as a curl connect-to entry.
std::string connectToEntry(const HttpTestOverride& o) {
  // Colons separate the fields of the entry, so an IPv6 address needs brackets: host a.test, port
  // 443, address ::1 and target port 8443 give "a.test:443:[::1]:8443".
  bool v6 = o.address.find(':') != std::string::npos;
  return fmt::format("{}:{}:{}{}{}:{}", o.host, o.port, v6 ? "[" : "", o.address, v6 ? "]" : "", o.targetPort);
}

// Lowercased so that a redirect which only changes the case of the host does not count as a change
// of host.
std::string hostOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  return toLowerASCII(u->host());
}

}  // namespace

// Lends each handle pair to one request at a time, because libcurl handles must not be used by two
// threads at once. The mutex guards only the idle list.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> acquire() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        // Takes the pair returned last, whose connections are the most likely to be still open.
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    return h;
  }

  void release(std::unique_ptr<Handle> h) {
    std::lock_guard lk(mu);
    // At most 8 pairs wait idle; a further one is destroyed on return, which closes its
    // connections. This does not limit how many requests run at once.
    if (idle.size() < 8) idle.push_back(std::move(h));
  }
};

HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  globalInit();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& parent, const HttpRequest& original, const HttpSink& sink) const {
  // A child context, so the client's timeout covers all hops together and does not start again on
  // a redirect.
  Context ctx = opts_.timeout.count() > 0 ? parent.withTimeout(opts_.timeout) : parent.withCancel();
  auto handle = pool_->acquire();
  // Hands the pair back on every way out of send, including the many early error returns.
  struct Releaser {
    const HttpClient* c;
    std::unique_ptr<Handle>& h;
    ~Releaser() { c->pool_->release(std::move(h)); }
  } releaser{this, handle};

  // Wake the poll loop as soon as the context ends.
  CURLM* multi = handle->multi;
  // curl_multi_wakeup may be called from another thread while this one is polling. The
  // registration is declared after the releaser, so it is destroyed before the handle returns to
  // the pool.
  auto reg = ctx.onDone([multi] { curl_multi_wakeup(multi); });

  HttpRequest req = original;
  std::vector<std::string> via;
  // Taken from the first request, so errors still say "Post" after a redirect has turned the
  // request into a GET.
  const std::string title = methodTitle(original.method);

  for (int hop = 0;; ++hop) {
    auto urlError = [&](const Error& cause) {
      return Error::withCause(fmt::format("{} \"{}\": {}", title, redactedURL(req.url), cause.message()), cause);
    };
    if (auto e = ctx.err()) return fail(urlError(*e));

    HttpHopRoute route;
    if (opts_.routeHop) {
      auto r = opts_.routeHop(ctx, req.url);
      if (!r) return fail(urlError(r.error()));
      route = std::move(*r);
    }

    CURL* easy = handle->easy;
    // Clears the options of the previous hop or request, some of which point at locals that are
    // gone, but keeps live connections. Every option therefore has to be set again below.
    curl_easy_reset(easy);
    Transfer t;
    t.opts = &opts_;
    t.sink = &sink;
    t.req = &req;
    t.allowedAddresses = route.allowedAddresses;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its timeouts, which would be process-wide in a threaded
    // program.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, opts_.httpsOnly ? "https" : "http,https");
    if (opts_.connectedHook) {
      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, prereqCallback);
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    }
    if (opts_.connectTimeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
    }
    if (opts_.keepAliveInterval.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.keepAliveInterval.count()));
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.keepAliveInterval.count()));
    }
    // curl must not follow redirects itself, or the later hops would bypass routeHop,
    // checkRedirect and the header rules below.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocketCallback);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
    // The "*" matches every host, so it also overrides proxies taken from the environment.
    if (!opts_.useProxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");

    curl_slist* resolve = nullptr;
    // curl keeps pointers to these lists instead of copying them, so they are freed only after the
    // transfer has been removed from the multi handle.
    for (const auto& r : opts_.resolve) resolve = curl_slist_append(resolve, r.c_str());
    for (const auto& r : route.resolve) resolve = curl_slist_append(resolve, r.c_str());
    if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    // A test's host-to-address overrides (see http.h).
    const HttpTestRouting testRouting = httpTestRouting();
    curl_slist* connectTo = nullptr;
    for (const auto& o : testRouting.overrides) connectTo = curl_slist_append(connectTo, connectToEntry(o).c_str());
    if (connectTo) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
    if (!testRouting.caFile.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, testRouting.caFile.c_str());
      // Without this, curl could also consult its built-in certificate directory besides the given
      // file.
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }

    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers.items) {
      // To curl, "Name:" with nothing after it means "remove this header"; "Name;" is its way to
      // send one with an empty value.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
    }
    // Stops curl from adding "Expect: 100-continue" to larger uploads and waiting for the server's
    // answer. The bare "Accept:" below likewise suppresses curl's default Accept header.
    headers = curl_slist_append(headers, "Expect:");
    if (!req.headers.get("Accept")) headers = curl_slist_append(headers, "Accept:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    // libcurl's own read function takes the body from standard input, so
    // every request reads through ours, which gives nothing without a body.
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, readCallback);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    const bool hasBody = req.body.has_value() || static_cast<bool>(req.bodySource);
    // POST, PUT and PATCH declare an empty body ("Content-Length: 0"); other
    // methods without one send none.
    const bool sendsBody = hasBody || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (req.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      // CUSTOMREQUEST changes only the method's name, while CURLOPT_POST turns on sending a body.
      // PUT thus uses both, and a DELETE without a body just the first.
      if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (sendsBody) {
        // A whole body knows its size, a stream uses bodyLength (-1 for unknown), and a POST, PUT
        // or PATCH without either declares 0.
        const int64_t len = req.body ? static_cast<int64_t>(req.body->size()) : req.bodySource ? req.bodyLength : 0;
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
      }
    }

    curl_multi_add_handle(multi, easy);
    CURLcode result = CURLE_OK;
    bool finished = false;
    std::optional<Error> ctxError;
    // Each round lets curl work, collects its result, checks the context and then sleeps. The
    // result is looked at first, so a transfer that has just finished wins over a context that
    // ends at the same moment.
    while (!finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        // The multi interface itself failed, so no message will arrive; this code sends control
        // into the error path below.
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          result = m->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (auto e = ctx.err()) {
        ctxError = e;
        break;
      }
      int waitMs = 1000;
      if (auto dl = ctx.deadline()) {
        // The cast rounds down, so 1 is added to avoid spinning with a zero wait in the last
        // millisecond. With 2500 ms left the wait is capped at 1000, and a deadline in the past
        // gives 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()).count() + 1;
        waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
      }
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    // Also stops a transfer that is still running when the context ended. It has to come before
    // the lists are freed, as the easy handle refers to them until then.
    curl_multi_remove_handle(multi, easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_slist_free_all(connectTo);

    // The order of these checks matters: a context error or a callback's own error explains the
    // abort better than the generic code curl reports for it.
    if (ctxError) return fail(urlError(*ctxError));
    if (t.failure) {
      // A sink error is the caller's own; a connect-hook refusal names the URL.
      if (!t.delivered) return fail(urlError(*t.failure));
      return fail(*t.failure);
    }
    if (result != CURLE_OK) {
      // The context may have ended while curl was failing; its error then takes precedence over
      // curl's text.
      if (auto e = ctx.err()) return fail(urlError(*e));
      std::string reason = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
      if (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR || result == CURLE_GOT_NOTHING) {
        reason = fmt::format("unexpected EOF ({})", reason);
      }
      return fail(Error(fmt::format("{} \"{}\": {}", title, redactedURL(req.url), reason)));
    }

    if (t.isRedirect) {
      char* loc = nullptr;
      // curl resolves a relative Location against the current URL. The string belongs to the easy
      // handle and is gone after the next reset, so next.url takes a copy.
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &loc);
      if (!loc) {
        // A Location that curl could not resolve: hand the reply over as is.
        t.isRedirect = false;
      } else {
        HttpRequest next = req;
        next.url = loc;
        // A client that follows no redirect says so, whatever the method.
        if (opts_.refuseRedirects) {
          return fail(Error(fmt::format("{} \"{}\": {}", title, redactedURL(next.url), *opts_.refuseRedirects)));
        }
        // A POST answered with 302 continues as a GET without body or body headers, while GET and
        // HEAD keep their method. 307 and 308 repeat method and body, which works for a whole body
        // because the next Transfer starts at offset 0.
        if (t.status == 301 || t.status == 302 || t.status == 303) {
          if (!(req.method == "GET" || req.method == "HEAD")) {
            next.method = "GET";
            next.body.reset();
            next.bodySource = nullptr;
            next.bodyLength = -1;
            next.headers.remove("Content-Type");
            next.headers.remove("Content-Length");
          }
        } else if (req.bodySource) {
          return fail(
              Error(fmt::format("{} \"{}\": cannot replay a streamed body on redirect", title, redactedURL(next.url))));
        }
        if (!opts_.keepSensitiveHeadersAcrossHosts && hostOf(next.url) != hostOf(req.url)) {
          // next is built from the current request, so headers dropped here stay dropped even if a
          // later hop leads back to the first host.
          next.headers.remove("Authorization");
          next.headers.remove("Cookie");
        }
        via.push_back(req.url);
        // via already includes the URL just answered, so with a limit of 10 the eleventh redirect
        // fails, and a limit of 0 refuses the first.
        if (static_cast<int>(via.size()) > opts_.maxRedirects) {
          return fail(Error(
              fmt::format("{} \"{}\": stopped after {} redirects", title, redactedURL(next.url), opts_.maxRedirects)));
        }
        if (opts_.checkRedirect) {
          // The hook sees the request as it would be sent, after the method change and header
          // removal above.
          auto st = opts_.checkRedirect(RedirectHop{next, via});
          if (!st) {
            return fail(Error::withCause(
                fmt::format("{} \"{}\": {}", title, redactedURL(next.url), st.error().message()), st.error()));
          }
        }
        req = std::move(next);
        continue;
      }
    }

    // A reply without body bytes still reaches the sink.
    if (!t.delivered) {
      if (auto st = deliverResponse(&t, req.url); !st) return fail(st.error());
    }
    return responseOf(t, req.url);
  }
}

Result<HttpResponse> sendAndRead(const HttpClient& client, const Context& ctx, const HttpRequest& req,
                                 const std::function<int64_t(const HttpResponse&)>& limitFor, LimitedBody& body) {
  // Serves as a marker to tell a stop at the limit from a real failure. This relies on send
  // returning sink errors unwrapped once the reply has been delivered.
  static const Error limitReached("body limit reached");
  int64_t limit = 0;
  std::optional<HttpResponse> seen;
  body = LimitedBody{};
  HttpSink sink;
  sink.onResponse = [&](const HttpResponse& r) -> Status {
    seen = r;
    limit = limitFor(r);
    return {};
  };
  sink.onData = [&](std::string_view chunk) -> Status {
    // With a limit of 10 and 8 bytes stored, a chunk of 5 adds 2 and stops the transfer, while a
    // chunk of 2 fits and is not truncated. A negative limit keeps nothing.
    int64_t room = limit - static_cast<int64_t>(body.data.size());
    if (static_cast<int64_t>(chunk.size()) > room) {
      body.data.append(chunk.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0))));
      body.truncated = true;
      return fail(limitReached);
    }
    body.data.append(chunk);
    return {};
  };
  auto r = client.send(ctx, req, sink);
  // Reaching the limit made send fail, so the reply saved by onResponse is returned in its place.
  // Other errors pass through, and body then holds whatever had arrived.
  if (!r && r.error().is(limitReached) && seen) return *seen;
  return r;
}

HttpClient& defaultHttpClient() {
  // Created on first use; the language makes that initialisation thread-safe.
  static HttpClient client{HttpClientOptions{}};
  return client;
}

}  // namespace cv
