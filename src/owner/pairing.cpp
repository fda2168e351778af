/*
 * Runs the owner pairing exchange with the configured service. beginOwnerPairing sends a fresh
 * random nonce and gets back a pair ID, a poll secret and an approval link; pollOwnerPairing then
 * presents the secret until the reply is an approval carrying an access token. Both go through
 * ownerServiceRequest, which checks the target address, limits the size of the reply and requires
 * JSON. The pairing state is passed in and returned by value, so the caller must store each result
 * for the next poll, and publicOwnerPair reduces it to fields without the secret or the token.
 */
#include "owner/pairing.h"

#include <vector>

#include <boost/url.hpp>

#include "core/enum_names.h"
#include "core/text.h"
#include "platform/random.h"
#include "provider/resolve.h"
#include "service/catalog.h"
#include "state/config.h"

namespace cv::owner {

namespace {

const Error& errInvalidOrigin() {
  static const Error e("the configured Cindervale address is invalid");
  return e;
}

// The client of every owner-side service call.
const HttpClient& ownerClient() {
  // Built on first use and shared by later calls. Redirects are refused because following one
  // could take the request, poll secret included, to an address that trustedServiceTarget has not
  // checked.
  static HttpClient client{HttpClientOptions{.refuseRedirects = "Cindervale owner pairing does not follow redirects",
                                             .timeout = kOwnerServiceTimeout}};
  return client;
}

std::string base64URL(const unsigned char* data, size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Each group of up to three bytes gives one character more than its bytes
  // (no padding).
  for (size_t i = 0; i < n; i += 3) {
    const size_t take = std::min<size_t>(3, n - i);
    uint32_t v = 0;
    // Missing bytes of the last group count as zero, so the shifts below are the same for every
    // group.
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < take ? data[i + k] : 0u);
    // A group of one byte gives two characters: 0xFF becomes 0xFF0000, whose top six-bit pieces
    // are 63 and 48, so "_w". The 32-byte nonce gives ten full groups and one of two bytes, 43
    // characters in all.
    for (size_t k = 0; k <= take; ++k) out += alphabet[(v >> (18 - 6 * k)) & 63];
  }
  return out;
}

// Holds the reply as received; beginOwnerPairing checks the fields before any of them enters a
// pairing state.
struct StartServiceResponse {
  std::string pairId;
  std::string pollSecret;
  std::string expiresAt;
  std::string approvalPath;
  static constexpr auto jsonFields() {
    using json::field;
    using R = StartServiceResponse;
    return std::make_tuple(field("pairId", &R::pairId), field("pollSecret", &R::pollSecret),
                           field("expiresAt", &R::expiresAt), field("approvalPath", &R::approvalPath));
  }
};

// The token is looked at only when state is "approved", but expiresAt has to be valid for a
// pending reply too.
struct PollServiceResponse {
  std::string state;
  std::string accessToken;
  std::string expiresAt;
  static constexpr auto jsonFields() {
    using json::field;
    using R = PollServiceResponse;
    return std::make_tuple(field("state", &R::state), field("accessToken", &R::accessToken),
                           field("expiresAt", &R::expiresAt));
  }
};

struct PairStartRequest {
  std::string clientNonce;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("clientNonce", &PairStartRequest::clientNonce));
  }
};

// An RFC 3339 time that has not passed yet.
std::optional<Time> futureTime(std::string_view text) {
  auto t = parseRFC3339(text);
  // Unreadable and past times give the same empty result, so callers cannot tell them apart.
  if (!t || *t < Time::now()) return std::nullopt;
  return *t;
}

// Serves both directions, state to name and name to state. A new state needs a row here and a
// higher count in the type.
constexpr EnumNames<PairingState, 3> kPairingStateNames{{
    {PairingState::None, "disconnected"},
    {PairingState::Pending, "pending"},
    {PairingState::Approved, "approved"},
}};

}  // namespace

std::string_view pairingStateName(PairingState state) { return enumName(kPairingStateNames, state); }
std::optional<PairingState> pairingStateNamed(std::string_view name) { return enumNamed(kPairingStateNames, name); }

// Judges the text alone and resolves nothing, so a host name other than localhost does not count,
// wherever it may point.
bool loopbackName(std::string_view host) {
  if (equalFoldASCII(host, "localhost")) return true;
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->is_loopback();
  if (auto v6 = boost::urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return true;
    // A mapped address keeps its IPv4 part in bytes 12 to 15, and the first of these being 127
    // marks the whole loopback block.
    if (v6->is_v4_mapped()) return v6->to_bytes()[12] == 127;
  }
  return false;
}

Result<std::string> trustedServiceTarget(std::string_view origin, std::string_view path) {
  std::string base = normalizeAPI(origin);
  auto o = boost::urls::parse_uri_reference(base);
  if (!o || !o->has_scheme() || o->has_userinfo() || !o->has_authority() || o->encoded_host().empty() ||
      o->has_query() || o->has_fragment()) {
    return fail(errInvalidOrigin());
  }
  // After an authority the path is empty or begins with "/"; Boost would read
  // "host:12x" as a port and a path.
  if (!o->encoded_path().empty() && !o->encoded_path().starts_with("/")) return fail(errInvalidOrigin());
  // Plain http is accepted for loopback hosts only, where the traffic does not leave the machine.
  if (!equalFoldASCII(o->scheme(), "https")) {
    if (!equalFoldASCII(o->scheme(), "http") || !loopbackName(o->host_address())) {
      return fail(Error("the configured Cindervale address must use HTTPS"));
    }
  }
  // A path beginning with "//" would read as a new host when taken as a reference by itself.
  if (!path.starts_with("/") || path.starts_with("//")) {
    return fail(Error("the Cindervale owner endpoint path is invalid"));
  }
  std::string target = endpoint(base, path);
  auto t = boost::urls::parse_uri(target);
  // The joined text is parsed again and its scheme, host and port are compared with the origin's,
  // so that no path can move the request elsewhere. A query is allowed, since the approval link
  // carries one.
  if (!t || t->has_userinfo() || t->has_fragment() || !equalFoldASCII(t->scheme(), o->scheme()) ||
      !equalFoldASCII(t->encoded_host_and_port(), o->encoded_host_and_port())) {
    return fail(Error("the Cindervale owner endpoint left the configured service origin"));
  }
  return std::string(t->buffer());
}

Result<OwnerServiceReply> ownerServiceRequest(const Context& ctx, std::string_view origin, std::string_view method,
                                              std::string_view path, const HttpHeaders& headers,
                                              const std::string& body) {
  auto url = trustedServiceTarget(origin, path);
  if (!url) return fail(url.error());
  HttpRequest req;
  req.method = std::string(method);
  req.url = *url;
  // An empty body is not set at all, which is how the polling GET goes out.
  if (!body.empty()) req.body = body;
  for (const auto& [name, value] : headers.items) req.headers.set(name, value);
  req.headers.set("Accept", "application/json");
  req.headers.set("User-Agent", programUserAgent());

  // One lasting object, so that the comparison after send can recognize an error that came from
  // the sink.
  static const Error overLimit("Cindervale owner response exceeded the local safety limit");
  // Separates a failure to connect from a reply that broke off after its headers had arrived.
  bool answered = false;
  OwnerServiceReply reply;
  HttpSink sink;
  sink.onResponse = [&](const HttpResponse& r) -> Status {
    answered = true;
    // A reply that announces too great a length is refused before its data is read.
    if (r.contentLength > kOwnerResponseLimit) return fail(overLimit);
    return {};
  };
  sink.onData = [&](std::string_view chunk) -> Status {
    // The running total covers replies whose length was not announced or not true. Testing before
    // the append keeps the body within the limit.
    if (static_cast<int64_t>(reply.body.size() + chunk.size()) > kOwnerResponseLimit) return fail(overLimit);
    reply.body.append(chunk);
    return {};
  };
  auto resp = ownerClient().send(ctx, req, sink);
  if (!resp) {
    const Error& e = resp.error();
    // Must come before the test of answered, which is true for an oversized reply as well.
    if (e.is(overLimit)) return fail(overLimit);
    if (answered) return fail(withText("Cindervale owner response could not be read: ", e));
    return fail(withText("Cindervale owner connection failed: ", e));
  }
  // Applies whatever the status, so an HTML error page is reported as an invalid response. Judging
  // the status is left to the callers.
  if (!json::parseWhole(reply.body)) return fail(Error("Cindervale owner endpoint returned an invalid response"));
  reply.status = resp->status;
  return reply;
}

// The fixed length is what lets publicOwnerPair cut the code at positions 4 and 28.
bool safePairID(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

Result<std::string> trustedApprovalURL(std::string_view origin, std::string_view approvalPath,
                                       std::string_view pairID) {
  static const Error invalid("Cindervale returned an invalid owner approval link");
  auto ref = boost::urls::parse_relative_ref(approvalPath);
  // Both the decoded and the written path must be "/mods", so an escaped spelling such as
  // "/%6Dods" is refused although it decodes to the same text.
  if (!ref || ref->has_authority() || ref->has_fragment() || ref->path() != "/mods" || ref->encoded_path() != "/mods") {
    return fail(invalid);
  }
  auto params = ref->params();
  auto it = params.find("companionPair");
  // The link must name the pair that was just started; a link for another pair would have the
  // owner approve the wrong one.
  if (it == params.end() || !(*it).has_value || (*it).value != pairID) return fail(invalid);
  auto target = trustedServiceTarget(origin, approvalPath);
  if (!target) return fail(invalid);
  return *target;
}

Result<OwnerPairingState> beginOwnerPairing(const Context& ctx, std::string_view origin) {
  unsigned char nonce[32];
  // Without secure random bytes the pairing does not start; there is no weaker substitute.
  if (!platform::secureRandom(nonce, sizeof nonce)) {
    return fail(Error("could not create a secure companion nonce: the system random source failed"));
  }
  HttpHeaders headers;
  headers.set("Content-Type", "application/json");
  headers.set("X-Cindervale-Action", "start-owner-pairing");
  auto reply = ownerServiceRequest(ctx, origin, "POST", kPairingsPath, headers,
                                   json::encode(PairStartRequest{base64URL(nonce, sizeof nonce)}));
  if (!reply) return fail(reply.error());
  if (reply->status != 200)
    return fail(serviceProblem(reply->status, reply->body, "Cindervale could not begin owner pairing"));
  StartServiceResponse start;
  if (!json::decodeFirst(reply->body, start))
    return fail(Error("Cindervale returned an invalid owner pairing response"));
  auto expires = futureTime(start.expiresAt);
  // The lengths and the form of the ID are checked here, before the ID is compared with the
  // approval link and used in the polling path.
  if (!expires || !safePairID(start.pairId) || start.pollSecret.size() < kPollSecretMin ||
      start.pollSecret.size() > kPollSecretMax) {
    return fail(Error("Cindervale returned an invalid or expired owner pairing response"));
  }
  auto approval = trustedApprovalURL(origin, start.approvalPath, start.pairId);
  if (!approval) return fail(approval.error());
  return OwnerPairingState{.state = PairingState::Pending,
                           .pairID = start.pairId,
                           .pollSecret = start.pollSecret,
                           .approvalURL = *approval,
                           .expiresAt = *expires};
}

Result<OwnerPairingState> pollOwnerPairing(const Context& ctx, std::string_view origin,
                                           const OwnerPairingState& current) {
  HttpHeaders headers;
  // The secret travels in a header and so stays out of the URL.
  headers.set(kPairSecretHeader, current.pollSecret);
  auto reply = ownerServiceRequest(ctx, origin, "GET",
                                   std::string(kPairingsPath) + "/" + escapePathSegment(current.pairID), headers, "");
  if (!reply) return fail(reply.error());
  if (reply->status != 200)
    return fail(serviceProblem(reply->status, reply->body, "owner pairing could not be checked"));
  PollServiceResponse poll;
  if (!json::decodeFirst(reply->body, poll)) return fail(Error("Cindervale returned an invalid owner pairing status"));
  // Checked before the state, so even an approval is refused once its time has passed. A time that
  // cannot be read is reported as expired too.
  auto expires = futureTime(poll.expiresAt);
  if (!expires) return fail(Error(kOwnerPairingExpired));
  if (poll.state == "pending") {
    // Everything is carried over, the poll secret included, and only the deadline moves.
    OwnerPairingState next = current;
    next.expiresAt = *expires;
    return next;
  }
  // The prefix and both length limits must hold. An approval that misses one of them, like an
  // unknown state, ends in the error at the bottom.
  if (poll.state == "approved" && poll.accessToken.starts_with(kCompanionTokenPrefix) &&
      poll.accessToken.size() >= kAccessTokenMin && poll.accessToken.size() <= kAccessTokenMax) {
    // The poll secret is not carried over, as an approved pairing has no more use for it.
    return OwnerPairingState{.state = PairingState::Approved,
                             .pairID = current.pairID,
                             .accessToken = poll.accessToken,
                             .approvalURL = current.approvalURL,
                             .expiresAt = *expires};
  }
  return fail(Error("Cindervale returned an invalid owner pairing approval"));
}

OwnerPairingPublic publicOwnerPair(const OwnerPairingState& pairing) {
  OwnerPairingPublic out;
  out.state = pairing.state;
  if (pairing.pairID.size() == 32) {
    // An ID that starts with 0a1b and ends with c3d4 gives the code "0A1B-C3D4". With any other
    // length than 32 the code stays empty.
    std::string code = pairing.pairID.substr(0, 4) + "-" + pairing.pairID.substr(28);
    for (char& c : code) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    out.pairCode = code;
  }
  out.approvalUrl = pairing.approvalURL;
  // A zero time means that no deadline is set and leaves the text empty.
  if (!pairing.expiresAt.isZero()) {
    Time whole = pairing.expiresAt;
    whole.nanos = 0;
    if (auto text = formatRFC3339(whole)) out.expiresAt = *text;
  }
  return out;
}

Error serviceProblem(int status, std::string_view body, std::string_view fallback) {
  ServiceErrorBody problem;
  // The service's own message wins when the body decodes and the message is not blank. Otherwise
  // the fallback gets the status, as in "owner pairing could not be checked (503)".
  if (json::decodeFirst(body, problem)) {
    std::string text(trimSpace(problem.error));
    if (!text.empty()) return Error(text);
  }
  return Error(fmt::format("{} ({})", fallback, status));
}

bool containsCredentialField(const json::Value& value) {
  // Walked with a list of the values still to look at, not by recursion: a
  // selection nested thousands of levels deep costs memory, not stack.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    // Refers to the JSON value and not to the list's element, so neither the pop nor later pushes
    // affect it.
    const json::Value& v = *pending.back();
    pending.pop_back();
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string key;
        // Dropping "_" and "-" and then the case makes "access_token", "Access-Token" and
        // "accessToken" all compare as "accesstoken". The whole key must match, so "apiKeyHint" is
        // no hit.
        for (char c : it.key()) {
          if (c != '_' && c != '-') key += c;
        }
        key = toLowerASCII(key);
        if (key == "apikey" || key == "password" || key == "cookie" || key == "authorization" ||
            key == "accesstoken" || key == "pollsecret") {
          // The name alone decides: a matching key with an empty or null value counts as well.
          return true;
        }
        pending.push_back(&it.value());
      }
    } else if (v.is_array()) {
      for (const auto& e : v) pending.push_back(&e);
    }
  }
  return false;
}

}  // namespace cv::owner
