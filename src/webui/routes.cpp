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

// A permanent redirect to `path` (escaped), keeping the query.
ApiResponse redirect(const ApiRequest& req, const std::string& path) {
  static const auto kPathChars = boost::urls::pchars + boost::urls::grammar::lut_chars('/');
  std::string location = boost::urls::encode(path, kPathChars);
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  ApiResponse res;
  res.status = 301;
  setHeader(res, "Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    setHeader(res, "Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  }
  return res;
}

// The host part of a "host:port" value, split exactly as Go's
// net.SplitHostPort splits it; nullopt when the value does not split (no
// port, a bracket out of place, a colon too many).
std::optional<std::string_view> hostWithoutPort(std::string_view hostport) {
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
  if (hostport.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', k) != std::string_view::npos) return std::nullopt;
  return host;
}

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
  if (req.path != "/") return notFound();
  return serveEmbedded(req, "web/index.html");
}

ApiResponse webFiles(LocalUI&, const ApiRequest& req) {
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

const std::vector<Route>& routeTable() {
  static const std::vector<Route> routes{
      {"/", "", "", false, index},
      {"/web/", "", "", false, webFiles},
      {"/api/status", "GET", "", false, status},
      {"/api/release", "GET", "", false, releaseStatus},
      {"/api/servers", "GET", "", false, servers},
      {"/api/blueprints", "GET", "", false, blueprints},
      {"/api/blueprints/", "GET", "", false, blueprint},
      {"/api/library-mods", "GET", "", false, libraryMods},
      {"/api/config", "GET", "", false, configuration},
      {"/api/config", "PUT", "save-game-location", true, saveGameLocation, kConfigBodyLimit},
      {"/api/connect", "POST", "prepare-and-join", true, connect, kConnectBodyLimit},
      {"/api/operation", "GET", "", false, currentOperation},
      {"/api/operation/cancel", "POST", "cancel-player-operation", false, cancelOperation},
      {"/api/deactivate", "POST", "deactivate-managed-mods", false, deactivate},
      {"/api/quit", "POST", "close-launcher", false, quit},
      {"/api/player/nexus/key", "POST", "authorize-player-nexus", true, playerNexusKey, kPlayerNexusBodyLimit},
      {"/api/player/nexus/nxm", "POST", "authorize-player-nxm", true, playerNexusNXM, kPlayerNexusBodyLimit},
      {"/api/owner-pair/start", "POST", "start-owner-pairing", false, ownerPairStart},
      {"/api/owner-pair/status", "GET", "", false, ownerPairStatus},
      {"/api/nexus/lookup", "POST", "lookup-nexus-metadata", true, nexusLookup, owner::kNexusLookupBodyLimit},
      {"/api/nexus/import-direct", "POST", "import-nexus-catalog", true, nexusImportDirect,
       static_cast<size_t>(owner::kNexusSelectionLimit)},
      {"/api/nexus/handler/register", "POST", "register-nexus-handler", false, nexusHandlerRegister},
      {"/api/nexus/archive/start", "POST", "acquire-nexus-archive", true, nexusArchiveStart, kNexusArchiveRequestLimit},
      {"/api/nexus/archive/status", "GET", "", false, nexusArchiveStatus},
      {"/api/nexus/archive/cancel", "POST", "cancel-nexus-archive", false, nexusArchiveCancel},
      {"/api/nexus/nxm", "POST", "receive-nxm-link", true, nexusNXMReceive, kNexusArchiveRequestLimit},
  };
  return routes;
}

bool announcesBody(const ApiRequest& req) {
  if (req.headers.get("Transfer-Encoding")) return true;
  auto length = req.headers.get("Content-Length");
  return length && trimSpace(*length) != "0";
}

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

size_t bodyLimitFor(const ApiRequest& req) {
  const Route* route = findRoute(routeTable(), req.path, req.method);
  return route && route->readsBody ? route->bodyLimit : 0;
}

std::optional<ApiResponse> dispatch(LocalUI& ui, const ApiRequest& req, bool bodyRead) {
  auto host = req.headers.get("Host");
  if (!host || !loopbackHost(*host)) {
    return plainText(403, "Cindervale Player accepts only local browser requests.\n");
  }
  ApiResponse res = [&]() -> ApiResponse {
    if (req.method != "GET" && req.path != "/api/quit" && ui.isClosing()) return problem(503, errClosing().message());
    std::string clean = cleanPath(req.path);
    if (clean != req.path) return redirect(req, clean);
    const auto& routes = routeTable();
    // A subtree root asked for without its slash goes to the slash form.
    for (const auto& r : routes) {
      if (r.pattern.size() > 1 && r.pattern.back() == '/' && req.path + "/" == r.pattern) {
        bool exact = false;
        for (const auto& e : routes) exact = exact || e.pattern == req.path;
        if (!exact) return redirect(req, r.pattern);
      }
    }
    const Route* route = findRoute(routes, req.path, req.method);
    if (!route) return ApiResponse{.status = 405};
    if (!route->action.empty() && req.headers.get(kActionHeader) != route->action) {
      return problem(403, "the local launcher rejected an untrusted browser action");
    }
    // Bodies are never decoded here, so an encoded one is refused unread.
    if (announcesBody(req) && !identityEncoded(req)) {
      return problem(415, "the local launcher accepts only request bodies without a Content-Encoding");
    }
    // Status 0: the caller reads the body and dispatches again.
    if (route->readsBody && !bodyRead) return ApiResponse{.status = 0};
    ApiResponse r;
    if (route->readsBody && req.body.size() > route->bodyLimit) {
      ApiRequest cut = req;
      cut.body.clear();
      cut.bodyTooLarge = true;
      r = route->handler(ui, cut);
    } else {
      r = route->handler(ui, req);
    }
    r.handled = true;
    return r;
  }();
  if (res.status == 0) return std::nullopt;
  res.headers.set("Content-Security-Policy",
                  "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
                  "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                  "form-action 'self'");
  res.headers.set("Referrer-Policy", "no-referrer");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("X-Frame-Options", "DENY");
  return res;
}

}  // namespace cv::webui
