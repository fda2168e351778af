// Direct download links for provider archives, asked from the Cindervale
// service for one artifact at a time.
#pragma once

#include <cstdint>
#include <chrono>
#include <string>
#include <string_view>

#include "core/json.h"

#include "core/context.h"
#include "core/error.h"
#include "service/records.h"

namespace cv {

inline constexpr int64_t kProviderResolveBodyLimit = 262144;
inline constexpr std::chrono::seconds kProviderResolveTimeout{45};
inline constexpr std::chrono::seconds kProviderLinkExpiryMargin{15};

// The service's answer to a resolution request.
struct ProviderResolveResponse {
  std::string downloadURL;
  std::string expiresAt;
  std::string sourceSHA256;
  int64_t sizeBytes = 0;
  std::string fileName;

  static constexpr auto jsonFields() {
    using R = ProviderResolveResponse;
    return std::make_tuple(json::field("downloadUrl", &R::downloadURL), json::field("expiresAt", &R::expiresAt),
                           json::field("sourceSha256", &R::sourceSHA256), json::field("sizeBytes", &R::sizeBytes),
                           json::field("fileName", &R::fileName));
  }
};

// The User-Agent of the program's own requests: "Cindervale-Player/" and
// the program's version ("0.0.0" when blank).
std::string programUserAgent();

// Asks the service at `serviceBase` for a short-lived direct link to the
// artifact's provider archive. The answer must repeat the artifact's source
// identity and name a safe https link that stays valid for at least 15 more
// seconds; the link comes back in canonical form.
Result<std::string> resolveProviderDownloadURL(const Context& ctx, std::string_view serviceBase,
                                               const ClientArtifact& artifact);

}  // namespace cv
