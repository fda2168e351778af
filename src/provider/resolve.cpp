/*
 * Turns an artifact's providerResolve reference into a direct download link by asking the service
 * and checking its answer. Control runs one way: request, status, source identity, expiry, then
 * the link itself, and the first check that fails ends the call with an error. The link is
 * therefore looked at only after the answer has named the right file. The one shared state is an
 * HTTP client built on first use and kept for later calls.
 */
#include "provider/resolve.h"

#include <boost/url.hpp>

#include "core/http.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/url_redact.h"
#include "provider/links.h"
#include "provider/nexus_api.h"
#include "service/catalog.h"
#include "state/config.h"

namespace cv {

namespace {

// The client of resolution requests: the platform's proxy settings and
// redirect handling, 45 seconds per request.
const HttpClient& resolveClient() {
  static HttpClient client{HttpClientOptions{.timeout = kProviderResolveTimeout}};
  return client;
}

// The service's own explanation of a refused resolution.
std::string problemText(const std::string& body, int status) {
  // A body that is not a JSON object, or whose "error" is missing, not a string or blank, falls
  // through to the general message with the status number.
  if (auto v = json::parseFirst(body); v && v->is_object()) {
    auto it = v->find("error");
    if (it != v->end() && it->is_string()) {
      std::string text(trimASCIISpace(it->get_ref<const std::string&>()));
      if (!text.empty()) return text;
    }
  }
  return fmt::format("The original provider could not authorize this download ({})", status);
}

}  // namespace

std::string programUserAgent() { return "Cindervale-Player/" + userAgentVersion(kProgramVersion); }

Result<std::string> resolveProviderDownloadURL(const Context& ctx, std::string_view serviceBase,
                                               const ClientArtifact& artifact) {
  HttpRequest req;
  req.url = endpoint(serviceBase, artifact.providerResolve);
  // endpoint() can hand a reference back unchanged, so a relative one is caught here.
  if (!boost::urls::parse_absolute_uri(req.url)) {
    return failf("build provider resolution request: invalid URL {}", quote(redactedURL(req.url)));
  }
  req.headers.set("Accept", "application/json");
  req.headers.set("User-Agent", programUserAgent());

  static const Error overLimit("provider resolution response exceeded the local safety limit");
  LimitedBody body;
  bool answered = false;
  auto resp = sendAndRead(
      resolveClient(), ctx, req,
      [&](const HttpResponse&) {
        // Marks that a response arrived: a failure before this keeps the transport's own reason,
        // while a later one counts as an unreadable body.
        answered = true;
        return kProviderResolveBodyLimit;
      },
      body);
  if (!resp && !answered) return fail(withText("Cindervale could not resolve the original provider: ", resp.error()));
  // A failure while the body was being read is a read error of the answer.
  if (!resp || body.truncated) return fail(overLimit);
  if (resp->status < 200 || resp->status > 299) return fail(Error(problemText(body.data, resp->status)));

  static const char* identityMessage = "provider resolution did not match the Blueprint's immutable source identity";
  ProviderResolveResponse answer;
  if (!json::decodeFirst(body.data, answer)) return fail(Error(identityMessage));
  if (!equalFoldASCII(answer.sourceSHA256, artifact.sourceSHA) || answer.sizeBytes != artifact.sourceSize ||
      answer.fileName != artifact.fileName) {
    return fail(Error(identityMessage));
  }

  if (!answer.expiresAt.empty()) {
    auto expires = parseRFC3339(answer.expiresAt);
    // With the clock at 1000 seconds the limit is 1015, so an expiry of 1014 is refused. An answer
    // without an expiry skips this check.
    Time limit = Time::now();
    limit.unixSeconds += kProviderLinkExpiryMargin.count();
    if (!expires || *expires < limit) return fail(Error("provider issued an expired direct download URL"));
  }

  std::string link(trimASCIISpace(answer.downloadURL));
  // The string that is checked is also the one returned, so the caller gets exactly the spelling
  // that passed.
  auto canonical = canonicalProviderURL(link);
  if (!canonical || !validProviderDownloadURL(*canonical)) {
    return fail(Error("provider issued an unsafe direct download URL"));
  }
  return *canonical;
}

}  // namespace cv
