/*
 * Turns a Nexus project and file id into delivery links for the archive. A caller may first parse
 * a pasted nxm link, which yields a key and expiry only if it names the same project and file;
 * resolveNexusDownloadLinks adds these to the request, reads the bounded reply and passes a
 * success body to parseNexusDownloadLinks. There each link is put into canonical form and held
 * against the Nexus domains before it is returned. The functions keep no state between calls, so
 * an authorization lives only in the value handed on.
 */
#include "provider/nexus_download.h"

#include <boost/url.hpp>

#include "core/text.h"
#include "core/url_redact.h"
#include "provider/nexus_api.h"
#include "provider/nexus_hosts.h"

namespace cv {

namespace {

constexpr const char* kPasteNXMLink = "paste the one-time nxm://7daystodie link created by Nexus for this file";
constexpr const char* kNotAModFile = "the NXM authorization link does not identify a mod file";
constexpr const char* kBadAuthorization =
    "the NXM authorization is expired, malformed, or belongs to a different Nexus file";

// The URL text with the characters a URL cannot hold raw percent-encoded;
// nullopt for a control character.
std::optional<std::string> escapeLenient(std::string_view text) {
  // "%" counts as raw so that existing escapes are not encoded twice. A stray "%" therefore stays
  // and makes the strict parse in parseLenient fail.
  static constexpr std::string_view kRaw = "-._~:/?#[]@!$&'()*+,;=%";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kRaw.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // Works byte by byte: a blank becomes %20 and a UTF-8 "é" becomes %C3%A9.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Parses text that may hold raw blanks or non-ASCII bytes. It returns an owning url, since a view
// would point into `escaped`, which ends with this function.
std::optional<boost::urls::url> parseLenient(std::string_view text) {
  auto escaped = escapeLenient(text);
  if (!escaped) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*escaped);
  if (!parsed) return std::nullopt;
  return boost::urls::url(*parsed);
}

// The first value of `key` in the query (decoded, "+" as a blank), or
// nullopt when the key is absent.
std::optional<std::string> firstQueryValue(const boost::urls::url& u, std::string_view key) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (auto p : boost::urls::url_view(u).params(opts)) {
    // The first match wins, and a key without "=" yields empty text. Callers can so tell a present
    // but empty key from an absent one.
    if (p.key == key) return p.has_value ? std::string(p.value) : std::string();
  }
  return std::nullopt;
}

// A query value as a form encodes it: unreserved characters stay, a blank
// becomes "+", every other byte %XX.
std::string queryEscape(std::string_view s) {
  // The counterpart of firstQueryValue: "a b+c" becomes "a+b%2Bc" and decodes to the same text
  // again. Left raw, a "+" in the key would be read as a blank.
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

bool hasBlankOrBreak(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

}  // namespace

Error nexusAuthorizationRequiredError(std::string providerPage) {
  return Error::typed(NexusAuthorizationRequired{std::move(providerPage)},
                      std::string(kNexusAuthorizationRequiredText));
}

// Checks a pasted link in three stages, each with its own message: is it an nxm link for this
// game, does it name a mod file, and does its authorization fit the wanted file and the current
// time. The ids come from the caller, so a link for another file cannot take the place of the
// wanted one.
Result<NexusDownloadAuthorization> parseNXMDownloadAuthorization(std::string_view link, int64_t projectID,
                                                                 int64_t fileID, const Time& now) {
  auto u = parseLenient(trimSpace(link));
  // In an nxm link the game stands where a host normally would, hence the comparison of the host
  // with the game domain.
  if (!u || !equalFoldASCII(u->scheme(), "nxm") || !u->has_authority() ||
      !equalFoldASCII(u->encoded_host(), kNexusGameDomain) || u->has_userinfo() || u->has_fragment()) {
    return fail(Error(kPasteNXMLink));
  }
  auto segments = pathSegments(u->path());
  // The path must have exactly the form /mods/42/files/7; segments 1 and 3 are the ids read below.
  if (segments.size() != 4 || !equalFoldASCII(segments[0], "mods") || !equalFoldASCII(segments[2], "files")) {
    return fail(Error(kNotAModFile));
  }
  auto project = parseInt64(segments[1]);
  auto file = parseInt64(segments[3]);
  auto key = firstQueryValue(*u, "key");
  auto expires = parseInt64(firstQueryValue(*u, "expires").value_or(""));
  const int64_t nowUnix = now.unixSeconds;
  // The order matters: each value is tested for presence before it is dereferenced. The expiry
  // must lie after now and at most one window ahead; with now at 1000, 1000 is refused and 1001
  // accepted. One message covers these cases, so it does not tell which one failed.
  if (!project || !file || *project != projectID || *file != fileID || !key ||
      key->size() < kNexusAuthorizationKeyMin || key->size() > kNexusAuthorizationKeyMax || hasBlankOrBreak(*key) ||
      !expires || *expires <= nowUnix || *expires > nowUnix + kNexusAuthorizationWindow) {
    return fail(Error(kBadAuthorization));
  }
  return NexusDownloadAuthorization{*key, *expires};
}

// Starts from the lenient parse, so raw blanks in a link come out as %20. Beyond that escaping
// only scheme and authority change, which leaves signed query values as they were.
std::optional<std::string> canonicalNexusURL(std::string_view url) {
  auto u = parseLenient(url);
  if (!u) return std::nullopt;
  u->normalize_scheme();
  u->normalize_authority();
  return std::string(u->buffer());
}

bool trustedNexusDownloadURL(std::string_view url) {
  auto u = parseLenient(url);
  if (!u || !equalFoldASCII(u->scheme(), "https") || u->has_userinfo() || !u->has_authority()) return false;
  // A percent-escape has no place in a delivery host's name.
  std::string host = toLowerASCII(u->encoded_host());
  // The host is read in its encoded form so that an escape is still visible here; decoded, it
  // would be gone.
  if (host.empty() || host.find('%') != std::string::npos) return false;
  return onDomain(host, kNexusWebsiteDomain) || onDomain(host, kNexusContentDomain);
}

std::string nexusDownloadLinkURL(std::string_view apiBase, int64_t projectID, int64_t fileID,
                                 const std::optional<NexusDownloadAuthorization>& authorization) {
  std::string_view base = apiBase;
  while (base.ends_with('/')) base.remove_suffix(1);
  // For project 42 and file 7 the path after the base is
  // /games/7daystodie/mods/42/files/7/download_link. Slashes at the end of the base were removed
  // above, so none is doubled.
  std::string url =
      fmt::format("{}/games/{}/mods/{}/files/{}/download_link", base, kNexusGameDomain, projectID, fileID);
  if (authorization) {
    // The key was decoded when the nxm link was parsed, so it has to be encoded again. Without an
    // authorization the URL has no query at all.
    url += fmt::format("?expires={}&key={}", authorization->expires, queryEscape(authorization->key));
  }
  return url;
}

Result<std::vector<std::string>> parseNexusDownloadLinks(std::string_view body) {
  static const Error invalid("Nexus returned an invalid download-link response");
  auto parsed = json::parseWhole(body);
  // An empty array is an error too, so a successful result holds at least one link.
  if (!parsed || !parsed->is_array() || parsed->empty() || parsed->size() > kNexusMaxDownloadLinks) {
    return fail(invalid);
  }
  std::vector<std::string> links;
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) return fail(invalid);
    // Keys match without regard to letter case, an exact match first.
    const json::Value* uri = nullptr;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (it.key() == "URI") {
        uri = &it.value();
        break;
      }
      // Keeps the first spelling variant met, such as "uri", but lets the loop go on, because an
      // exact "URI" further along still replaces it.
      if (!uri && equalFoldASCII(it.key(), "URI")) uri = &it.value();
    }
    if (!uri || !uri->is_string()) return fail(invalid);
    std::string_view text = trimSpace(uri->get_ref<const std::string&>());
    auto canonical = canonicalNexusURL(text);
    // The check runs on the canonical text, the same text that is returned, so the two cannot
    // differ. One link outside the Nexus domains fails the whole reply instead of being skipped.
    if (!canonical || !trustedNexusDownloadURL(*canonical)) {
      return fail(Error("Nexus returned a delivery URL outside its trusted network"));
    }
    // Links keep the order of the reply.
    links.push_back(std::move(*canonical));
  }
  return links;
}

Result<std::vector<std::string>> resolveNexusDownloadLinks(
    const Context& ctx, const HttpClient& client, std::string_view apiBase, std::string_view apiKey, int64_t projectID,
    int64_t fileID, const std::optional<NexusDownloadAuthorization>& authorization, std::string_view launcherVersion) {
  HttpRequest req;
  req.url = nexusDownloadLinkURL(apiBase, projectID, fileID, authorization);
  if (!boost::urls::parse_absolute_uri(req.url)) {
    return failf("build Nexus request: invalid URL {}", quote(redactedURL(req.url)));
  }
  setNexusAPIHeaders(req.headers, apiKey, launcherVersion);

  // Two texts keep the cases apart: `tooMany` for a declared length above the limit, `overLimit`
  // for a body that really exceeds it.
  static const Error tooMany("Nexus returned too many download-link bytes");
  static const Error overLimit("Nexus download-link response exceeded the local safety limit");
  auto reply = readNexusReply(
      ctx, client, req, {kNexusDownloadLinkLimit, tooMany, overLimit, "Nexus download authorization failed: ", ""});
  if (!reply) return fail(reply.error());
  const auto& [status, statusLine, body, headers] = *reply;
  if (!reply->success()) {
    // Has to come before the general 401/403 case below. Without an authorization the refusal
    // becomes the typed error, by which a caller can recognise that a one-time link is needed;
    // with one, the same status means that Nexus did not accept it.
    if ((status == 401 || status == 403) && !authorization) return fail(nexusAuthorizationRequiredError());
    if (status == 429) {
      return fail(
          Error("Nexus rate limit reached while authorizing the archive; wait for the provider quota to reset"));
    }
    if (status == 401 || status == 403) {
      return fail(Error("Nexus rejected or expired that one-time Download with Manager authorization"));
    }
    std::string text(trimSpace(body));
    // Cut by bytes, which bounds the message even when the error body is a long page.
    if (text.size() > kNexusErrorTextLimit) text = text.substr(0, kNexusErrorTextLimit) + "…";
    return fail(Error(fmt::format("Nexus download authorization returned {}: {}", statusLine, text)));
  }

  return parseNexusDownloadLinks(body);
}

bool safeNexusArchiveName(std::string_view name) {
  if (name.empty() || name.size() > kNexusArchiveNameMax) return false;
  // The explicit length 3 keeps the NUL byte in the set; built from the literal alone, the view
  // would end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Refuses a drive prefix such as "C:pack.zip", which has no slash to give it away. A colon later
  // in the name is not refused here.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return false;
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The extension runs from the last dot and ignores letter case, so "pack.zip.exe" is refused and
  // "pack.v2.RAR" accepted.
  std::string ext = toLowerASCII(name.substr(dot));
  return ext == ".zip" || ext == ".7z" || ext == ".rar";
}

}  // namespace cv
