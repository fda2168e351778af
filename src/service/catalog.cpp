/*
 * Builds service URLs and reads the service's catalogue through them as JSON. Each fetch function
 * that sends a request joins a path to the base with endpoint(), escaping caller-supplied segments
 * first, and hands the URL to getJSON, which takes a JSON value from getJSONValue and decodes it
 * into the typed record. Failures travel back as error results. fetchLibraryMods has no request of
 * its own and builds its list from the blueprint fetches.
 */
#include "service/catalog.h"

#include <algorithm>
#include <map>

#include <boost/url.hpp>

#include "core/text.h"

namespace cv {

std::string normalizeAPI(std::string_view base) {
  std::string_view s = trimSpace(base);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

namespace {

// RFC 3986 section 5.2.4 on an encoded path (escaped bytes such as %2F stay
// escaped; Boost's own resolver decodes them).
std::string removeDotSegments(std::string_view in) {
  // For "/a/b/../c", "/a" and "/b" move to the output, "/../" then drops "/b", and "/c" follows,
  // giving "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      // "./" goes; "/./" becomes "/".
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      // With no segment left to drop the output stays empty, so "/../x" gives "/x" and cannot
      // climb above the root.
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching past a leading slash keeps it with its segment and makes next at least 1, so the
      // loop moves on.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

std::string endpoint(std::string_view base, std::string_view ref) {
  auto r = boost::urls::parse_uri_reference(ref);
  if (r && r->has_scheme()) return std::string(ref);
  std::string normalized = normalizeAPI(base);
  auto b = boost::urls::parse_uri_reference(normalized);
  // An unusable base or reference gives the reference back unchanged instead of an error, so a
  // caller that needs an absolute URL must parse the result, as the resolver and the package
  // download do.
  if (!b || !b->has_scheme() || !r) return std::string(ref);
  // After an authority the path is empty or starts with "/". Boost reads
  // "http://127.0.0.1:4321x" as port 4321 and the path "x"; such a base (a
  // port that is not all digits) does not parse.
  if (b->has_authority() && !b->encoded_path().empty() && !b->encoded_path().starts_with("/")) {
    return std::string(ref);
  }

  std::string out = std::string(b->scheme()) + ":";
  std::string path;
  std::string query;
  // Kept apart from the text because a reference ending in a bare "?" has a query that is present
  // but empty.
  bool hasQuery = false;
  if (r->has_authority()) {
    out += "//" + std::string(r->encoded_authority());
    path = removeDotSegments(r->encoded_path());
    hasQuery = r->has_query();
    query = r->encoded_query();
  } else {
    if (b->has_authority()) out += "//" + std::string(b->encoded_authority());
    std::string_view refPath = r->encoded_path();
    // An empty path, as in "?page=2", keeps the base's path and replaces only the query; a
    // reference without a query takes the base's.
    if (refPath.empty()) {
      path = b->encoded_path();
      hasQuery = r->has_query() || b->has_query();
      query = r->has_query() ? r->encoded_query() : b->encoded_query();
    } else {
      if (refPath.starts_with("/")) {
        path = removeDotSegments(refPath);
      } else {
        std::string_view basePath = b->encoded_path();
        std::string merged;
        if (b->has_authority() && !basePath.starts_with("/")) {
          // RFC 3986 5.2.3: a base with an authority and an empty path
          // merges as if its path were "/".
          merged = "/" + std::string(refPath);
        } else {
          auto slash = basePath.rfind('/');
          merged = std::string(slash == std::string_view::npos ? std::string_view() : basePath.substr(0, slash + 1)) +
                   std::string(refPath);
        }
        path = removeDotSegments(merged);
      }
      hasQuery = r->has_query();
      query = r->encoded_query();
    }
  }
  out += path;
  if (hasQuery) out += "?" + query;
  if (r->has_fragment()) out += "#" + std::string(r->encoded_fragment());
  return out;
}

std::string escapePathSegment(std::string_view s) {
  // A slash is not in the kept set, so a tenant or slug containing one stays a single segment:
  // "a/b" becomes "a%2Fb".
  static constexpr auto kept = boost::urls::unreserved_chars + ":@&=+$";
  return boost::urls::encode(s, kept);
}

Status getJSONValue(const Context& parent, const std::string& url, json::Value& out) {
  Context ctx = parent.withTimeout(std::chrono::seconds(30));
  HttpRequest req;
  req.url = url;
  LimitedBody body;
  auto resp = sendAndRead(
      defaultHttpClient(), ctx, req,
      [](const HttpResponse& r) { return r.status >= 200 && r.status <= 299 ? kJSONBodyLimit : kErrorBodyLimit; },
      body);
  if (!resp) return fail(withKind(ErrorKind::upstream, resp.error()));
  if (resp->status >= 200 && resp->status <= 299) {
    auto v = json::parseFirst(body.data);
    if (!v) return fail(withKind(ErrorKind::upstream, v.error()));
    out = std::move(*v);
    return {};
  }
  // The decode result is ignored: a body without a usable reason falls to the status line alone.
  ServiceErrorBody eb;
  (void)json::decodeFirst(body.data, eb);
  if (!eb.error.empty()) return failKind(ErrorKind::upstream, "{}: {}", resp->statusLine, eb.error);
  return fail(kindError(ErrorKind::upstream, resp->statusLine));
}

Result<json::List<ServerSummary>> fetchServers(const Context& ctx, std::string_view base) {
  json::List<ServerSummary> out;
  if (auto st = getJSON(ctx, endpoint(base, "/api/player-servers"), out); !st) return fail(st.error());
  return out;
}

Result<ServerManifest> fetchManifest(const Context& ctx, std::string_view base, std::string_view tenant,
                                     std::string_view server) {
  ServerManifest m;
  std::string path = "/api/player-servers/" + escapePathSegment(tenant) + "/" + escapePathSegment(server);
  if (auto st = getJSON(ctx, endpoint(base, path), m); !st) return fail(st.error());
  // A manifest that decodes well is still refused without a fingerprint, so callers can count on a
  // non-empty one.
  if (m.blueprint.manifestFingerprint.empty()) return fail("server did not provide a verified blueprint fingerprint");
  return m;
}

Result<json::List<BlueprintSummary>> fetchBlueprints(const Context& ctx, std::string_view base) {
  json::List<BlueprintSummary> out;
  if (auto st = getJSON(ctx, endpoint(base, "/api/modsets"), out); !st) return fail(st.error());
  return out;
}

Result<BlueprintDetail> fetchBlueprint(const Context& ctx, std::string_view base, std::string_view slug) {
  BlueprintDetail d;
  if (auto st = getJSON(ctx, endpoint(base, "/api/modsets/" + escapePathSegment(slug)), d); !st) {
    return fail(st.error());
  }
  return d;
}

Result<json::List<LibraryMod>> fetchLibraryMods(const Context& ctx, std::string_view base) {
  // One request lists the blueprints and one more for each reads its entries, in turn; the first
  // failure drops everything gathered.
  auto summaries = fetchBlueprints(ctx, base);
  if (!summaries) return fail(summaries.error());
  std::vector<LibraryMod> mods;
  std::map<std::string, size_t> index;
  for (const auto& s : *summaries) {
    auto detail = fetchBlueprint(ctx, base, s.slug);
    if (!detail) return fail(detail.error());
    for (const auto& e : detail->entries) {
      // The zero byte keeps the two parts apart, so "ab" with "c" and "a" with "bc" differ.
      // mods.size() is the position a new mod will take; a pair met again yields the earlier
      // position and only gains a blueprint.
      auto [it, inserted] = index.try_emplace(e.canonicalID + '\0' + e.sha256, mods.size());
      if (inserted) mods.push_back(LibraryMod{e});
      mods[it->second].blueprints.push_back(LibraryBlueprintRef{s.slug, s.name, s.testedGameVersion});
    }
  }
  // Sorting makes the stored positions stale, so it waits until the loop is done; equal names keep
  // the order in which they were met.
  std::stable_sort(mods.begin(), mods.end(),
                   [](const LibraryMod& a, const LibraryMod& b) { return a.displayName < b.displayName; });
  json::List<LibraryMod> out(std::make_move_iterator(mods.begin()), std::make_move_iterator(mods.end()));
  out.present = true;
  return out;
}

}  // namespace cv
