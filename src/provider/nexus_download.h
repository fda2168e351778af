// Nexus Mods download links, shared by the owner's archive transfer and the
// player's own Nexus access: the request for short-lived delivery links, the
// one-time website authorization carried by an nxm:// link, the rule for
// trusted delivery hosts and the rule for archive file names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/timefmt.h"

namespace cv {

inline constexpr size_t kNexusMaxDownloadLinks = 20;
inline constexpr int64_t kNexusDownloadLinkLimit = 1 << 20;
// How far ahead a one-time authorization may expire (24 hours).
inline constexpr int64_t kNexusAuthorizationWindow = 86400;
inline constexpr size_t kNexusAuthorizationKeyMin = 8, kNexusAuthorizationKeyMax = 256;
inline constexpr size_t kNexusArchiveNameMax = 512;

// A one-time website authorization from an nxm:// link.
struct NexusDownloadAuthorization {
  std::string key;
  int64_t expires = 0;  // Unix seconds
};

// Nexus wants a website authorization ("Download with Manager") for this
// account and file. Found through every wrapping layer with
// `error.as<NexusAuthorizationRequired>()`.
struct NexusAuthorizationRequired {
  std::string providerPage;  // the file page to open; may be empty
};
inline constexpr std::string_view kNexusAuthorizationRequiredText =
    "Nexus requires a one-time website download authorization for this account";
Error nexusAuthorizationRequiredError(std::string providerPage = {});

// The link's key and expiry, when the trimmed link is nxm://7daystodie (any
// case, no user information or fragment) with the path
// mods/<projectID>/files/<fileID> for exactly the expected IDs, a first `key`
// value of 8 to 256 bytes without blanks, tabs or line breaks, and a first
// `expires` value after `now` and at most 24 hours ahead. Errors:
//   "paste the one-time nxm://7daystodie link created by Nexus for this file"
//   "the NXM authorization link does not identify a mod file"
//   "the NXM authorization is expired, malformed, or belongs to a different Nexus file"
Result<NexusDownloadAuthorization> parseNXMDownloadAuthorization(std::string_view link, int64_t projectID,
                                                                 int64_t fileID, const Time& now);

// The URL in canonical text form, read leniently as Nexus writes delivery
// links: blanks and other characters that a URL cannot hold raw are
// percent-encoded first (control characters are refused). nullopt when it is
// no absolute URL.
std::optional<std::string> canonicalNexusURL(std::string_view url);

// True for an https URL (scheme in any case) without user information whose
// host, without port and lower-cased, is the Nexus website domain or the
// content-delivery domain, or a subdomain of either.
bool trustedNexusDownloadURL(std::string_view url);

// The API URL of a file's delivery links: <apiBase>/games/7daystodie/mods/
// <project>/files/<file>/download_link, with "?expires=..&key=.." for an
// authorization.
std::string nexusDownloadLinkURL(std::string_view apiBase, int64_t projectID, int64_t fileID,
                                 const std::optional<NexusDownloadAuthorization>& authorization);

// The delivery URLs of a download_link reply: a JSON array of 1 to 20
// objects with a string URI each, every one a trusted delivery URL. Errors:
//   "Nexus returned an invalid download-link response"
//   "Nexus returned a delivery URL outside its trusted network"
Result<std::vector<std::string>> parseNexusDownloadLinks(std::string_view body);

// Asks the Nexus API for the file's delivery URLs (canonical text, in the
// order given). A 401 or 403 without an authorization is a
// NexusAuthorizationRequired error (without a provider page; callers add it).
// Other errors:
//   "Nexus download authorization failed: <transport error>"
//   "Nexus rate limit reached while authorizing the archive; wait for the provider quota to reset"
//   "Nexus rejected or expired that one-time Download with Manager authorization"
//   "Nexus download authorization returned <status line>: <body, cut at 240 bytes + …>"
//   "Nexus returned too many download-link bytes"
//   "Nexus download-link response exceeded the local safety limit"
//   "Nexus returned an invalid download-link response"
//   "Nexus returned a delivery URL outside its trusted network"
Result<std::vector<std::string>> resolveNexusDownloadLinks(
    const Context& ctx, const HttpClient& client, std::string_view apiBase, std::string_view apiKey, int64_t projectID,
    int64_t fileID, const std::optional<NexusDownloadAuthorization>& authorization, std::string_view launcherVersion);

// 1 to 512 bytes, a plain file name (no "/", "\\" or drive prefix, no NUL
// byte) whose extension, in any case, is .zip, .7z or .rar.
bool safeNexusArchiveName(std::string_view name);

}  // namespace cv
