/*
 * Decides which local HTTP requests are served and by which handler. admit looks at the method,
 * path and headers and returns either a finished answer or a route; run then calls that route's
 * handler with the body and adds the common headers. Both work from the rows of one static table,
 * which hold the pattern, method, action name, body limit and an optional early screen. run
 * repeats none of admit's checks, so it must follow an admit that returned a route.
 */
#include "webui/routes.h"

#include <boost/url.hpp>

#include "core/text.h"
#include "webui/catalog_endpoints.h"
#include "game/local_mods.h"
#include "service/catalog.h"
#include "state/config.h"
#include "webui/embedded.h"
#include "webui/owner_endpoints.h"
#include "webui/player_nexus_endpoints.h"
#include "owner/nexus_import.h"
#include "owner/nexus_lookup.h"

namespace cv::webui {

namespace {

void setHeader(ApiResponse& res, std::string name, std::string value) {
  res.headers.set(std::move(name), std::move(value));
}

ApiResponse plainText(int status, std::string text) {
  ApiResponse res;
  res.status = status;
  setHeader(res, "Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(text);
  return res;
}

ApiResponse notFound() { return plainText(404, "404 page not found\n"); }

// The text with the characters that HTML gives a meaning escaped.
std::string htmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A permanent redirect to `path` (escaped), keeping the query; 404 when the
// Location would be longer than a sane header.
ApiResponse redirect(const ApiRequest& req, const std::string& path) {
  // Slashes are kept as separators while characters such as ?, # and % are escaped, so text from
  // the path cannot become a query or a fragment in the Location.
  static const auto kPathChars = boost::urls::pchars + boost::urls::grammar::lut_chars('/');
  if (boost::urls::encoded_size(path, kPathChars) + req.rawQuery.size() + 1 > kLocationLimit) return notFound();
  std::string location = boost::urls::encode(path, kPathChars);
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  ApiResponse res;
  res.status = 301;
  setHeader(res, "Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    setHeader(res, "Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + htmlEscaped(location) + "\">Moved Permanently</a>.\n\n";
  }
  return res;
}

// The host part of a "host:port" value, split exactly as Go's
// net.SplitHostPort splits it; nullopt when the value does not split (no
// port, a bracket out of place, a colon too many).
std::optional<std::string_view> hostWithoutPort(std::string_view hostport) {
  // For "[::1]:8080" the last colon is at 5 and the closing bracket at 4, so the host is "::1".
  // Without brackets a second colon is refused, which keeps a bare "::1" from being read as a host
  // and a port.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  size_t j = 0, k = 0;
  std::string_view host;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // "]" must be followed by the last colon and the port.
    if (end + 1 != i) return std::nullopt;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // j and k start past the brackets already accepted, so these searches find only stray ones:
  // "[::1]:80]" is refused by the second.
  if (hostport.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', k) != std::string_view::npos) return std::nullopt;
  return host;
}

// The suffix match is case-sensitive. guarded forbids type sniffing, so a new kind of embedded
// file needs its own line here or the browser gets it as plain bytes.
std::string contentTypeFor(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// Whether an If-None-Match value (a list of entity tags, or "*") names `etag`;
// the comparison is the weak one that If-None-Match calls for.
bool etagListed(std::string_view list, std::string_view etag) {
  // Dropping a leading W/ on both sides makes W/"a" and "a" equal.
  auto opaque = [](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || (!item.empty() && opaque(item) == opaque(etag))) return true;
  }
  return false;
}

// An embedded file. Its entity tag lets a reopened page revalidate instead of
// downloading it again ("no-cache": always ask, 304 while unchanged).
ApiResponse serveEmbedded(const ApiRequest& req, const std::string& name) {
  const auto& files = embeddedFiles();
  auto it = files.find(name);
  if (it == files.end()) return notFound();
  ApiResponse res;
  setHeader(res, "ETag", std::string(it->second.etag));
  setHeader(res, "Cache-Control", "no-cache");
  if (req.method == "GET" || req.method == "HEAD") {
    // The header may be sent more than once, and a match in one value is enough. The 304 keeps the
    // ETag and Cache-Control set above but carries no body.
    for (const auto& v : req.headers.values("If-None-Match")) {
      if (etagListed(v, it->second.etag)) {
        res.status = 304;
        return res;
      }
    }
  }
  setHeader(res, "Content-Type", contentTypeFor(name));
  res.body = std::string(it->second.content);
  return res;
}

// ---- Handlers ------------------------------------------------------------------

ApiResponse index(LocalUI&, const ApiRequest& req) {
  // The "/" route is also the fallback for paths that match no other pattern, so those have to be
  // turned into 404 here.
  if (req.path != "/") return notFound();
  return serveEmbedded(req, "web/index.html");
}

ApiResponse webFiles(LocalUI&, const ApiRequest& req) {
  // The route pattern guarantees a leading /web/, so there is a first character to drop;
  // /web/a.css becomes the table key web/a.css.
  std::string rel = req.path.substr(1);  // "web/..."
  if (rel == "web/") rel = "web/index.html";
  return serveEmbedded(req, rel);
}

ApiResponse status(LocalUI& ui, const ApiRequest&) { return answer(buildLauncherStatus(ui.root, ui.api)); }

struct ConnectRequest {
  std::string tenantSlug;
  std::string serverSlug;
  std::string gameDir;
  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("tenantSlug", &ConnectRequest::tenantSlug),
                           field("serverSlug", &ConnectRequest::serverSlug),
                           field("gameDir", &ConnectRequest::gameDir));
  }
};

constexpr size_t kConnectBodyLimit = 4096;

ApiResponse connect(LocalUI& ui, const ApiRequest& req) {
  auto body = bodyRecord<ConnectRequest>(req);
  if (!body) return problem(400, body.error().message());
  ConnectOutcome out = ui.connect(body->tenantSlug, body->serverSlug, body->gameDir);
  if (out.status != 202) return problem(out.status, out.error);
  return jsonAnswer(out.record, 202);
}

ApiResponse currentOperation(LocalUI& ui, const ApiRequest&) { return jsonAnswer(ui.operation.current()); }

ApiResponse cancelOperation(LocalUI& ui, const ApiRequest&) { return jsonAnswer(CancelAnswer{ui.operation.cancel()}); }

struct MessageAnswer {
  std::string message;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("message", &MessageAnswer::message)); }
};

ApiResponse deactivate(LocalUI& ui, const ApiRequest&) {
  if (auto st = ui.deactivate(); !st) return problem(400, st.error().message());
  return jsonAnswer(MessageAnswer{"Removed Cindervale-managed player mods. Other Mods folders were left alone."});
}

ApiResponse quit(LocalUI& ui, const ApiRequest&) {
  ui.quit();
  return jsonAnswer(MessageAnswer{"Closing the launcher safely."});
}

// The route for the path and method; nullptr when the path's route does not
// accept the method. Exact patterns win, then the longest subtree, then the
// index.
const Route* findRoute(const std::vector<Route>& routes, const std::string& path, const std::string& method) {
  // The pattern is chosen first, without looking at the method. GET and PUT on /api/config
  // therefore pick the same pattern and differ only in the second pass, while DELETE there finds
  // no row and gives nullptr instead of falling back to the index.
  std::string best = "/";
  for (const auto& r : routes) {
    if (r.pattern == path) {
      best = r.pattern;
      break;
    }
    if (r.pattern.size() > best.size() && r.pattern.back() == '/' && path.starts_with(r.pattern)) best = r.pattern;
  }
  for (const auto& r : routes) {
    if (r.pattern == best && (r.method.empty() || r.method == method)) return &r;
  }
  return nullptr;
}

}  // namespace

// Judges the text of the Host value alone and resolves no names. "[::1]" has no port, so the split
// fails and the whole value is used; stripping its brackets leaves "::1". localhost has to be the
// entire name, so "localhost.example" is refused.
bool loopbackHost(std::string_view host) {
  std::string_view name = hostWithoutPort(host).value_or(host);
  while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
  if (name.empty()) return false;
  if (equalFoldASCII(name, "localhost")) return true;
  if (auto v4 = boost::urls::parse_ipv4_address(name)) return v4->is_loopback();
  if (auto v6 = boost::urls::parse_ipv6_address(name)) {
    if (v6->is_loopback()) return true;
    if (v6->is_v4_mapped()) {
      auto bytes = v6->to_bytes();
      return bytes[12] == 127;
    }
  }
  return false;
}

ApiResponse problem(int status, std::string_view error) {
  ApiResponse res;
  res.status = status;
  json::Writer w(false);
  w.beginObject();
  w.key("error");
  w.string(error);
  w.endObject();
  res.headers.set("Content-Type", "application/json");
  res.body = w.take() + "\n";
  return res;
}

// Resolves the path on text alone: empty and "." parts vanish and ".." removes the part before it,
// or nothing at the root. "/api/../web//x/" gives "/web/x/", and an empty path gives "/". A clean
// path comes back unchanged, which is how admit tells whether a redirect is needed.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A trailing slash stays.
  if (!path.empty() && path.back() == '/' && out != "/") out += '/';
  return out;
}

// Built on the first call and kept until the program ends, so the Route pointer in an Admission
// stays valid. A row without a method accepts every method. A row with an action is served only to
// requests that carry that name in kActionHeader; every POST and PUT row here has one.
const std::vector<Route>& routeTable() {
  // The page's files and the records polled while an operation runs answer
  // from memory (quick); everything else may wait for the disk or a service.
  static const std::vector<Route> routes{
      {.pattern = "/", .handler = index, .quick = true},
      {.pattern = "/web/", .handler = webFiles, .quick = true},
      {.pattern = "/api/status", .method = "GET", .handler = status},
      {.pattern = "/api/release", .method = "GET", .handler = releaseStatus},
      {.pattern = "/api/servers", .method = "GET", .handler = servers},
      {.pattern = "/api/blueprints", .method = "GET", .handler = blueprints},
      {.pattern = "/api/blueprints/", .method = "GET", .handler = blueprint},
      {.pattern = "/api/library-mods", .method = "GET", .handler = libraryMods},
      {.pattern = "/api/config", .method = "GET", .handler = configuration},
      {.pattern = "/api/config", .method = "PUT", .action = "save-game-location", .handler = saveGameLocation, .bodyLimit = kConfigBodyLimit},
      {.pattern = "/api/connect", .method = "POST", .action = "prepare-and-join", .handler = connect, .bodyLimit = kConnectBodyLimit},
      {.pattern = "/api/operation", .method = "GET", .handler = currentOperation, .quick = true},
      {.pattern = "/api/operation/cancel", .method = "POST", .action = "cancel-player-operation", .handler = cancelOperation},
      {.pattern = "/api/deactivate", .method = "POST", .action = "deactivate-managed-mods", .handler = deactivate},
      {.pattern = "/api/quit", .method = "POST", .action = "close-launcher", .handler = quit},
      {.pattern = "/api/player/nexus/key", .method = "POST", .action = "authorize-player-nexus", .handler = playerNexusKey, .bodyLimit = kPlayerNexusBodyLimit},
      {.pattern = "/api/player/nexus/nxm", .method = "POST", .action = "authorize-player-nxm", .handler = playerNexusNXM, .bodyLimit = kPlayerNexusBodyLimit},
      {.pattern = "/api/owner-pair/start", .method = "POST", .action = "start-owner-pairing", .handler = ownerPairStart},
      {.pattern = "/api/owner-pair/status", .method = "GET", .handler = ownerPairStatus},
      {.pattern = "/api/nexus/lookup", .method = "POST", .action = "lookup-nexus-metadata", .handler = nexusLookup, .bodyLimit = owner::kNexusLookupBodyLimit},
      {.pattern = "/api/nexus/import-direct", .method = "POST", .action = "import-nexus-catalog", .handler = nexusImportDirect, .bodyLimit = static_cast<size_t>(owner::kNexusSelectionLimit), .screen = nexusImportScreen},
      {.pattern = "/api/nexus/handler/register", .method = "POST", .action = "register-nexus-handler", .handler = nexusHandlerRegister},
      {.pattern = "/api/nexus/archive/start", .method = "POST", .action = "acquire-nexus-archive", .handler = nexusArchiveStart, .bodyLimit = kNexusArchiveRequestLimit},
      {.pattern = "/api/nexus/archive/status", .method = "GET", .handler = nexusArchiveStatus, .quick = true},
      {.pattern = "/api/nexus/archive/cancel", .method = "POST", .action = "cancel-nexus-archive", .handler = nexusArchiveCancel},
      {.pattern = "/api/nexus/nxm", .method = "POST", .action = "receive-nxm-link", .handler = nexusNXMReceive, .bodyLimit = kNexusArchiveRequestLimit},
  };
  return routes;
}

// Errs towards yes: the mere presence of Transfer-Encoding counts, and so does any Content-Length
// text other than "0", even "00".
bool announcesBody(const ApiRequest& req) {
  if (req.headers.get("Transfer-Encoding")) return true;
  auto length = req.headers.get("Content-Length");
  return length && trimSpace(*length) != "0";
}

// Walks every Content-Encoding header and the comma-separated tokens in it, since one other coding
// is enough to fail: "identity, gzip" gives false. Empty tokens are skipped, so an absent or empty
// header passes.
bool identityEncoded(const ApiRequest& req) {
  for (const auto& [name, value] : req.headers.items) {
    if (!equalFoldASCII(name, "Content-Encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view token = trimSpace(rest.substr(0, comma));
      if (!token.empty() && !equalFoldASCII(token, "identity")) return false;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return true;
}

namespace {

// /api/ answers hold the launcher's state: never stored.
ApiResponse unstored(ApiResponse res, const ApiRequest& req) {
  // Both forms are tested because admit also sends its redirect for an uncleaned path through
  // here: "//api/status" does not start with /api/ itself, but its cleaned form does.
  if (req.path.starts_with("/api/") || cleanPath(req.path).starts_with("/api/")) {
    res.headers.set("Cache-Control", "no-store");
  }
  return res;
}

// The headers of every answer to a local request, whatever its route.
ApiResponse guarded(ApiResponse res, const ApiRequest& req) {
  res.headers.set("Content-Security-Policy",
                  "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
                  "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                  "form-action 'self'");
  res.headers.set("Referrer-Policy", "no-referrer");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("X-Frame-Options", "DENY");
  return unstored(std::move(res), req);
}

}  // namespace

Admission admit(LocalUI& ui, const ApiRequest& req) {
  // A page served under another name that resolves to this machine still sends that name in Host,
  // so it is turned away here. This one answer skips guarded and gets only the caching rule.
  auto host = req.headers.get("Host");
  if (!host || !loopbackHost(*host)) {
    return {.answer = unstored(plainText(403, "Cindervale Player accepts only local browser requests.\n"), req)};
  }
  auto refused = [&](ApiResponse res) { return Admission{.answer = guarded(std::move(res), req)}; };
  // While the launcher closes, GET requests and a repeated /api/quit still pass this check; every
  // other request, HEAD included, gets 503.
  if (req.method != "GET" && req.path != "/api/quit" && ui.isClosing()) {
    return refused(problem(503, errClosing().message()));
  }
  // Cleaning comes before matching, so the patterns meet only clean paths.
  std::string clean = cleanPath(req.path);
  if (clean != req.path) return refused(redirect(req, clean));
  const auto& routes = routeTable();
  // A subtree root asked for without its slash goes to the slash form.
  for (const auto& r : routes) {
    // /web becomes /web/ this way. /api/blueprints has a row of its own, so it counts as exact and
    // is not redirected to its subtree.
    if (r.pattern.size() > 1 && r.pattern.back() == '/' && req.path + "/" == r.pattern) {
      bool exact = false;
      for (const auto& e : routes) exact = exact || e.pattern == req.path;
      if (!exact) return refused(redirect(req, r.pattern));
    }
  }
  const Route* route = findRoute(routes, req.path, req.method);
  // The index row accepts any method, so a null route means the path is known and only the method
  // is wrong.
  if (!route) return refused(ApiResponse{.status = 405});
  // A missing header compares unequal to the action, so it is refused like a wrong one.
  if (!route->action.empty() && req.headers.get(kActionHeader) != route->action) {
    return refused(problem(403, "the local launcher rejected an untrusted browser action"));
  }
  // Bodies are never decoded here, so an encoded one is refused unread.
  if (announcesBody(req) && !identityEncoded(req)) {
    return refused(problem(415, "the local launcher accepts only request bodies without a Content-Encoding"));
  }
  // The screen runs last, once the route and headers have passed, and an empty result lets the
  // request go on to run.
  if (route->screen) {
    if (auto answer = route->screen(ui, req)) return refused(std::move(*answer));
  }
  return {.route = route};
}

ApiResponse run(LocalUI& ui, const Route& route, const ApiRequest& req) {
  // A body of exactly bodyLimit bytes passes: on /api/connect 4096 is accepted and 4097 is cut.
  // The handler is still called, with an empty body and the flag set, so it can choose its own
  // refusal, as nexusImportDirect does with 413.
  if (route.readsBody() && req.body.size() > route.bodyLimit) {
    ApiRequest cut = req;
    cut.body.clear();
    cut.bodyTooLarge = true;
    return guarded(route.handler(ui, cut), req);
  }
  return guarded(route.handler(ui, req), req);
}

}  // namespace cv::webui
