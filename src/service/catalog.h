// The service's JSON reader and the catalogue reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "service/records.h"

namespace cv {

inline constexpr int64_t kJSONBodyLimit = 8 << 20;
inline constexpr int64_t kErrorBodyLimit = 1 << 20;

// Surrounding white space and every trailing slash removed.
std::string normalizeAPI(std::string_view base);
// An absolute reference as is; otherwise `ref` resolved against the
// normalized base (RFC 3986).
std::string endpoint(std::string_view base, std::string_view ref);
// One URL path segment: everything but letters, digits and -_.~:@&=+$ is
// percent-escaped with upper-case hex digits.
std::string escapePathSegment(std::string_view s);

// GET `url`; a 2xx body (at most 8 MiB) is decoded into `out`; other
// statuses give "<status line>: <reason>" or the status line alone.
Status getJSONValue(const Context& ctx, const std::string& url, json::Value& out);

template <class T>
Status getJSON(const Context& ctx, const std::string& url, T& out) {
  json::Value v;
  if (auto st = getJSONValue(ctx, url, v); !st) return st;
  T tmp{};
  if (auto st = json::decode(v, tmp); !st) return st;
  out = std::move(tmp);
  return {};
}

Result<json::List<ServerSummary>> fetchServers(const Context& ctx, std::string_view base);
Result<ServerManifest> fetchManifest(const Context& ctx, std::string_view base, std::string_view tenant,
                                     std::string_view server);
Result<json::List<BlueprintSummary>> fetchBlueprints(const Context& ctx, std::string_view base);
Result<BlueprintDetail> fetchBlueprint(const Context& ctx, std::string_view base, std::string_view slug);
Result<json::List<LibraryMod>> fetchLibraryMods(const Context& ctx, std::string_view base);

}  // namespace cv
