// The Nexus Mods API client: one HTTP client for every Nexus API request
// (the owner's metadata lookup, the player's key check, download-link
// requests) and the one request routine they share.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "provider/nexus_hosts.h"

namespace cv {

// The host names are in provider/nexus_hosts.h.
inline constexpr std::string_view kNexusGameDomain = "7daystodie";
inline constexpr std::string_view kNexusProtocolVersion = "1.7.1";
inline constexpr std::string_view kNexusApplicationName = "Cindervale-Player";

inline constexpr std::chrono::seconds kNexusAPITimeout{30};
inline constexpr int kNexusAPIMaxRedirects = 2;
inline constexpr int64_t kNexusMetadataLimit = 8 << 20;
inline constexpr int64_t kNexusErrorBodyLimit = 4096;
inline constexpr size_t kNexusErrorTextLimit = 240;

// The shared Nexus API client: 30 seconds per request, at most two
// redirects, each to https on the API host.
const HttpClient& nexusAPIClient();

// The version text sent to Nexus and in User-Agent headers: the launcher
// version trimmed of white space, or "0.0.0" when empty.
std::string userAgentVersion(std::string_view launcherVersion);

// The six headers of every Nexus API request: APIKEY, Accept,
// Application-Name, Application-Version, Protocol-Version and User-Agent.
void setNexusAPIHeaders(HttpHeaders& headers, std::string_view apiKey, std::string_view launcherVersion);

// One Nexus API reply, read within limits: a 2xx body up to the caller's
// limit, an error body up to kNexusErrorBodyLimit (enough for its message).
struct NexusReply {
  int status = 0;
  std::string statusLine;
  std::string body;
  HttpHeaders headers;
  bool success() const { return status >= 200 && status <= 299; }
};
struct NexusReplyLimits {
  int64_t limit = 0;
  const Error& declaredTooLarge;   // a 2xx Content-Length above the limit
  const Error& overLimit;          // more 2xx body bytes than the limit
  std::string_view requestFailed;  // prefix of a transport error before any reply
  std::string_view readFailed;     // prefix of a 2xx body that broke off; empty: overLimit
};
Result<NexusReply> readNexusReply(const Context& ctx, const HttpClient& client, const HttpRequest& req,
                                  const NexusReplyLimits& limits);

// One GET of a Nexus API URL with the six Nexus headers. A 2xx body (at most
// 8 MiB) is handed to `decode`; the reply's headers are returned. Errors:
//   "Nexus metadata request failed: <transport error>"
//   "Nexus metadata response exceeded the local safety limit"
//   "Nexus metadata response could not be read: <error>"
//   "Nexus returned invalid metadata: <decode error>"
//   "Nexus rejected that API key; check it in the local companion and try again" (401, 403)
//   "Nexus rate limit reached; wait for the provider quota to reset and try again" (429)
//   "Nexus returned <status line>: <body text, cut at 240 bytes + …>" (any other status)
Result<HttpHeaders> nexusGetJSONBody(const Context& ctx, const HttpClient& client, const std::string& url,
                                     std::string_view apiKey, std::string_view launcherVersion,
                                     const std::function<Status(std::string_view body)>& decode);

template <class T>
Result<HttpHeaders> nexusGetJSON(const Context& ctx, const HttpClient& client, const std::string& url,
                                 std::string_view apiKey, std::string_view launcherVersion, T& out) {
  return nexusGetJSONBody(ctx, client, url, apiKey, launcherVersion, [&](std::string_view body) -> Status {
    T tmp{};
    if (auto st = json::decodeFirst(body, tmp); !st) return st;
    out = std::move(tmp);
    return {};
  });
}

}  // namespace cv
