// The owner's connection to the Cindervale service: the guarded request that
// every owner-side service call uses, and the two-step pairing by which the
// owner approves this program in the service's web page.
//
// The poll secret and the access token are secrets: they live only in an
// OwnerPairingState held by the local interface, travel only to the
// configured service origin in request headers, and never appear in an
// answer, a log line or a file. publicOwnerPair is the only view that leaves
// the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace cv::owner {

// The prefix of the service's companion access tokens (shared with the
// service).
inline constexpr std::string_view kCompanionTokenPrefix = "cvc_";

inline constexpr std::chrono::seconds kOwnerServiceTimeout{35};
inline constexpr int64_t kOwnerResponseLimit = 1 << 20;
inline constexpr size_t kPollSecretMin = 32, kPollSecretMax = 160;
inline constexpr size_t kAccessTokenMin = 40, kAccessTokenMax = 160;

inline constexpr const char* kPairingsPath = "/api/mods/companion/pairs";
inline constexpr const char* kPairSecretHeader = "X-Cindervale-Pair-Secret";
inline constexpr const char* kOwnerPairingExpired = "owner pairing expired; connect the companion again";

// Where a pairing stands; travels as "disconnected" (no pairing), "pending"
// or "approved".
enum class PairingState : uint8_t { None, Pending, Approved };

std::string_view pairingStateName(PairingState state);
std::optional<PairingState> pairingStateNamed(std::string_view name);

}  // namespace cv::owner

template <>
struct cv::EnumText<cv::owner::PairingState> {
  static constexpr auto name = cv::owner::pairingStateName;
  static constexpr auto named = cv::owner::pairingStateNamed;
  static constexpr std::string_view what = "pairing state";
};

namespace cv::owner {

// The pairing record.
struct OwnerPairingState {
  PairingState state = PairingState::None;
  std::string pairID;
  std::string pollSecret;   // secret; emptied once approved
  std::string accessToken;  // secret; set once approved
  std::string approvalURL;
  Time expiresAt;  // the zero time when unset
};

// The view of the pairing that the page sees.
struct OwnerPairingPublic {
  PairingState state = PairingState::None;
  std::string pairCode;
  std::string approvalUrl;
  std::string expiresAt;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using P = OwnerPairingPublic;
    return std::make_tuple(field("state", &P::state), field("pairCode", &P::pairCode, OmitEmpty),
                           field("approvalUrl", &P::approvalUrl, OmitEmpty),
                           field("expiresAt", &P::expiresAt, OmitEmpty));
  }
};

struct OwnerServiceReply {
  int status = 0;
  std::string body;
};

// True for "localhost" in any case and for literal loopback addresses
// (127.0.0.0/8, ::1); no name is looked up.
bool loopbackName(std::string_view host);

// The absolute URL of `path` on the configured origin, or one of:
//   "the configured Cindervale address is invalid"
//   "the configured Cindervale address must use HTTPS" (http only for loopback)
//   "the Cindervale owner endpoint path is invalid"
//   "the Cindervale owner endpoint left the configured service origin"
Result<std::string> trustedServiceTarget(std::string_view origin, std::string_view path);

// One guarded request to the service: 35 seconds in all, no redirects, at
// most 1 MiB of reply, which must be JSON whatever the status. `headers`
// are set first; Accept and User-Agent replace any of the same name.
Result<OwnerServiceReply> ownerServiceRequest(const Context& ctx, std::string_view origin, std::string_view method,
                                              std::string_view path, const HttpHeaders& headers,
                                              const std::string& body);

// Exactly 32 hexadecimal digits (either case).
bool safePairID(std::string_view id);

// The approval page link: `approvalPath` must be "/mods" with a query whose
// first companionPair value is the pair ID; the result lies on the origin.
Result<std::string> trustedApprovalURL(std::string_view origin, std::string_view approvalPath, std::string_view pairID);

// Asks the service for a new pairing (the record is "pending").
Result<OwnerPairingState> beginOwnerPairing(const Context& ctx, std::string_view origin);
// Polls the pairing; on success the next record ("pending" with a renewed
// expiry, or "approved" with the access token and no poll secret). On an
// error the caller keeps the current record.
Result<OwnerPairingState> pollOwnerPairing(const Context& ctx, std::string_view origin,
                                           const OwnerPairingState& current);

OwnerPairingPublic publicOwnerPair(const OwnerPairingState& pairing);

// The error of a refused service call: the reply's trimmed `error` text, or
// "<fallback> (<status>)".
Error serviceProblem(int status, std::string_view body, std::string_view fallback);

// True when an object anywhere in `value` has a key that names a credential
// (api key, password, cookie, authorization, access token, poll secret;
// "_" and "-" ignored, any case). Values are not inspected.
bool containsCredentialField(const json::Value& value);

}  // namespace cv::owner
