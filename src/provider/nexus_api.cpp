/*
 * Carries a Nexus API request from its headers to a classified result. nexusGetJSONBody builds the
 * request, lets readNexusReply stream the answer into a bounded buffer, then either hands the body
 * to the decoder or turns the status into a message. readNexusReply returns an HTTP error status
 * as an ordinary reply and fails only for transport, size or a broken success body, so its callers
 * must test success() themselves.
 */
#include "provider/nexus_api.h"

#include <boost/url.hpp>

#include "core/text.h"
#include "core/url_redact.h"

namespace cv {

const HttpClient& nexusAPIClient() {
  // Built once on the first call and kept for the life of the process; later calls share it.
  static HttpClient client{HttpClientOptions{
      // The policy decides; the client's own count is only a backstop.
      .maxRedirects = kNexusAPIMaxRedirects + 1,
      .checkRedirect = [](const RedirectHop& hop) -> Status {
        if (hop.via.size() > static_cast<size_t>(kNexusAPIMaxRedirects)) return fail("too many Nexus API redirects");
        auto u = boost::urls::parse_uri(hop.next.url);
        // Requests carry the API key in a header, so a redirect to another host or to plain http
        // is refused.
        if (!u || !equalFoldASCII(u->scheme(), "https") || !equalFoldASCII(u->host(), kNexusAPIHost)) {
          return fail("Nexus API redirected outside its trusted host");
        }
        return {};
      },
      .timeout = kNexusAPITimeout,
  }};
  return client;
}

std::string userAgentVersion(std::string_view launcherVersion) {
  std::string v(trimSpace(launcherVersion));
  return v.empty() ? "0.0.0" : v;
}

void setNexusAPIHeaders(HttpHeaders& headers, std::string_view apiKey, std::string_view launcherVersion) {
  const std::string version = userAgentVersion(launcherVersion);
  headers.set("APIKEY", std::string(apiKey));
  headers.set("Accept", "application/json");
  headers.set("Application-Name", std::string(kNexusApplicationName));
  headers.set("Application-Version", version);
  headers.set("Protocol-Version", std::string(kNexusProtocolVersion));
  headers.set("User-Agent", "Cindervale-Player/" + version);
}

// Collects one reply through the two sink callbacks, which share `reply` and `answered` with the
// code after send(). onResponse has to run before onData, because the status it stores selects the
// body limit.
Result<NexusReply> readNexusReply(const Context& ctx, const HttpClient& client, const HttpRequest& req,
                                  const NexusReplyLimits& limits) {
  // Returned by onData to end the transfer once enough of an error body has arrived. It makes
  // send() fail on purpose, and the code below turns that failure back into a reply.
  static const Error enough("error body read");
  NexusReply reply;
  bool answered = false;
  HttpSink sink;
  sink.onResponse = [&](const HttpResponse& r) -> Status {
    answered = true;
    reply.status = r.status;
    reply.statusLine = r.statusLine;
    // Refuses an oversized body before reading it. A length that is absent or too low is caught by
    // the count in onData.
    if (reply.success() && r.contentLength > limits.limit) return fail(limits.declaredTooLarge);
    return {};
  };
  sink.onData = [&](std::string_view chunk) -> Status {
    std::string& body = reply.body;
    if (reply.success()) {
      // Tested before appending, so a success body in memory does not grow past the limit.
      if (static_cast<int64_t>(body.size() + chunk.size()) > limits.limit) return fail(limits.overLimit);
      body.append(chunk);
      return {};
    }
    // The subtraction cannot wrap, since the transfer stops when the buffer is full. With 4000
    // bytes held and 500 arriving, room is 96; those are added and the transfer ends at 4096.
    size_t room = static_cast<size_t>(kNexusErrorBodyLimit) - body.size();
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    if (body.size() >= static_cast<size_t>(kNexusErrorBodyLimit)) return fail(enough);
    return {};
  };
  auto resp = client.send(ctx, req, sink);
  if (!resp) {
    const Error& e = resp.error();
    // The size errors raised in the callbacks come back through send(), so they are picked out
    // before the rest is treated as a transport failure.
    if (e.is(limits.declaredTooLarge)) return fail(limits.declaredTooLarge);
    if (e.is(limits.overLimit)) return fail(limits.overLimit);
    if (!answered) return fail(withText(limits.requestFailed, e));
    if (reply.success()) {
      if (limits.readFailed.empty()) return fail(limits.overLimit);
      return fail(withText(limits.readFailed, e));
    }
    // An error reply: what arrived of its body is enough for the message.
    return reply;
  }
  // Headers are filled in only after a complete transfer; an error reply that was cut short keeps
  // them empty.
  reply.headers = resp->headers;
  return reply;
}

Result<HttpHeaders> nexusGetJSONBody(const Context& ctx, const HttpClient& client, const std::string& url,
                                     std::string_view apiKey, std::string_view launcherVersion,
                                     const std::function<Status(std::string_view body)>& decode) {
  HttpRequest req;
  req.url = url;
  // The URL passes through redactedURL before it enters the error text, which users and logs may
  // see.
  if (!boost::urls::parse_uri(url)) return failf("build Nexus request: invalid URL {}", quote(redactedURL(url)));
  setNexusAPIHeaders(req.headers, apiKey, launcherVersion);

  static const Error overLimit("Nexus metadata response exceeded the local safety limit");
  // Both size cases share one error here, so a declared and an actual excess read the same. It is
  // static because the limits hold references.
  auto reply = readNexusReply(ctx, client, req,
                              {kNexusMetadataLimit, overLimit, overLimit,
                               "Nexus metadata request failed: ", "Nexus metadata response could not be read: "});
  if (!reply) return fail(reply.error());
  // These names bind by position and must follow the member order of NexusReply.
  const auto& [status, statusLine, body, headers] = *reply;
  if (reply->success()) {
    if (auto st = decode(body); !st) {
      return fail(withText("Nexus returned invalid metadata: ", st.error()));
    }
    return headers;
  }
  if (status == 401 || status == 403) {
    return fail(Error("Nexus rejected that API key; check it in the local companion and try again"));
  }
  if (status == 429) return fail(Error("Nexus rate limit reached; wait for the provider quota to reset and try again"));
  std::string text(trimSpace(body));
  if (text.size() > kNexusErrorTextLimit) text = text.substr(0, kNexusErrorTextLimit) + "…";
  // Without body text the status line stands in, and so appears on both sides of the colon.
  if (text.empty()) text = statusLine;
  return fail(Error(fmt::format("Nexus returned {}: {}", statusLine, text)));
}

}  // namespace cv
