/*
 * Builds a lookup response from two Nexus API reads, the mod record and then its file list.
 * lookupNexus drives the path: it checks the request before the first fetch, checks the record's
 * identity and availability before the second, and hands both results to the normalizers. These
 * trim text, leave out unusable values and build page links from the numeric project ID. The
 * functions keep no state between calls, so the caller holds on to the response and can index its
 * files by ID.
 */
#include "owner/nexus_lookup.h"

#include <array>

#include <boost/url.hpp>

#include "core/text.h"
#include "provider/nexus_api.h"
#include "provider/nexus_hosts.h"

namespace cv::owner {

namespace {

constexpr const char* kProjectReferenceHelp = "enter a Nexus 7 Days to Die mod URL or numeric project ID";

// A value made only of spaces counts as empty and the next one is tried. The result is a copy, so
// it does not depend on the views passed in.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    std::string_view t = trimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// Compared exactly with the trimmed request value, so "3.1" is refused while "3.1.0" passes. The
// error text in lookupNexus spells out the same labels and has to change together with this list.
constexpr std::array<std::string_view, 6> kGameVersions{"2.6", "3.0", "3.0.1", "3.1.0", "3.2.0", "3.3.0"};
constexpr std::array<std::string_view, 4> kSides{"serverOnly", "clientOnly", "serverAndClient", "unknown"};

}  // namespace

Result<int64_t> parseNexusProjectID(std::string_view text) {
  std::string_view t = trimSpace(text);
  // A plain number is tried first. Zero or a negative number falls through to the URL parse, fails
  // there for want of a scheme and ends with the help text.
  if (auto n = parseInt64(t, true); n && *n > 0) return *n;
  auto u = boost::urls::parse_uri(t);
  if (!u || !equalFoldASCII(u->scheme(), "https")) return fail(Error(kProjectReferenceHelp));
  std::string host = toLowerASCII(u->host_address());
  if (!onDomain(host, kNexusWebsiteDomain)) {
    return failf("the project URL must be on {}", kNexusWebsiteDomain);
  }
  auto segments = pathSegments(std::string(u->path()));
  // An optional leading "games" is dropped, so /games/7daystodie/mods/42 and /7daystodie/mods/42
  // both reach the next check as three segments. Only the path is read, so a query such as
  // ?tab=files changes nothing.
  if (segments.size() == 4 && equalFoldASCII(segments[0], "games")) segments.erase(segments.begin());
  if (segments.size() != 3 || !equalFoldASCII(segments[0], kNexusGameDomain) || !equalFoldASCII(segments[1], "mods")) {
    return fail(Error(kProjectReferenceHelp));
  }
  auto id = parseInt64(segments[2], true);
  if (!id || *id <= 0) return fail(Error("the Nexus URL does not contain a valid mod project ID"));
  return *id;
}

std::string unixRFC3339(int64_t seconds) {
  // Zero is also the default of the timestamp fields, so a time missing from the record becomes ""
  // and not a date in 1970.
  if (seconds <= 0) return {};
  Time t;
  t.unixSeconds = seconds;
  auto text = formatRFC3339(t);
  return text ? *text : std::string();
}

std::string trustedNexusImage(std::string_view url) {
  auto u = boost::urls::parse_uri(trimSpace(url));
  if (!u || !equalFoldASCII(u->scheme(), "https")) return {};
  // The host as written, and never one with escapes: a decoded host would let
  // "%2F" or "%23" smuggle a foreign name in front of a Nexus suffix, and no
  // Nexus host is spelled with them.
  std::string host = toLowerASCII(u->encoded_host_address());
  if (host.find('%') != std::string::npos) return {};
  // The content domain needs a name in front of it: the host must be at least two characters
  // longer, one for a label and one for the dot.
  if (!onDomain(host, kNexusWebsiteDomain) &&
      !(host.size() > kNexusContentDomain.size() + 1 && onDomain(host, kNexusContentDomain))) {
    return {};
  }
  boost::urls::url canonical(*u);
  canonical.set_scheme_id(boost::urls::scheme::https);
  return std::string(canonical.buffer());
}

std::string firstHeader(const HttpHeaders& first, const HttpHeaders& second, std::string_view name) {
  std::string v(trimSpace(first.get(name).value_or("")));
  if (!v.empty()) return v;
  return std::string(trimSpace(second.get(name).value_or("")));
}

std::string nexusProjectPage(int64_t projectID) {
  return fmt::format("https://{}/{}/mods/{}", kNexusWebsiteHost, kNexusGameDomain, projectID);
}

// The ID comes from the caller, not from mod.modId; lookupNexus has compared the two by then.
// Categories and external links stay empty.
NexusNormalizedProject nexusNormalizedProject(const NexusModAPI& mod, int64_t projectID, std::string_view side) {
  NexusNormalizedProject p;
  p.projectId = projectID;
  p.slug = std::to_string(projectID);
  p.title = std::string(trimSpace(mod.name));
  p.summary = std::string(trimSpace(mod.summary));
  if (mod.user.memberId > 0) p.authorId = std::to_string(mod.user.memberId);
  p.authorName = firstNonEmpty({mod.author, mod.uploadedBy, mod.user.name});
  p.projectUri = nexusProjectPage(projectID);
  p.imageUri = trustedNexusImage(mod.pictureURL);
  p.side = std::string(trimSpace(side));
  p.createdAt = unixRFC3339(mod.createdTimestamp);
  p.updatedAt = unixRFC3339(mod.updatedTimestamp);
  return p;
}

NexusNormalizedFile nexusNormalizedFile(const NexusFileAPI& file, int64_t projectID, std::string_view gameVersion) {
  NexusNormalizedFile f;
  f.fileId = file.fileId;
  f.fileName = firstNonEmpty({file.fileName, file.name});
  // With neither name usable, project 12 and file 34 give "nexus-12-34.zip".
  if (f.fileName.empty()) f.fileName = fmt::format("nexus-{}-{}.zip", projectID, file.fileId);
  f.version = firstNonEmpty({file.version, file.modVersion});
  // The range is tested before the cast, because converting a double too large for int64_t is
  // undefined. A size of 1.5 becomes 1536 bytes; zero, negative and too large sizes leave
  // sizeBytes at 0.
  if (file.sizeKB > 0 && file.sizeKB < kNexusMaxSizeKB) f.sizeBytes = static_cast<int64_t>(file.sizeKB * 1024);
  f.publishedAt = unixRFC3339(file.uploadedTimestamp);
  // This is the label the owner chose in the request, not something read from the file record.
  f.gameVersions = {std::string(trimSpace(gameVersion))};
  f.channel = "stable";
  f.downloadPageUri = fmt::format("{}?tab=files&file_id={}", nexusProjectPage(projectID), file.fileId);
  f.scanStatus = trimSpace(file.externalVirusScanURL).empty() ? "not-reported" : "provider-scanned";
  f.categoryName = std::string(trimSpace(file.categoryName));
  f.isPrimary = file.isPrimary;
  return f;
}

Result<NexusLookupResponse> lookupNexus(const Context& ctx, const HttpClient& client, std::string_view apiBase,
                                        std::string_view launcherVersion, const NexusLookupRequest& request) {
  std::string_view key = trimSpace(request.apiKey);
  // Trimming removes blanks at the ends only, so blanks inside the key are looked for separately.
  if (key.size() < 32 || key.size() > 256 || key.find_first_of(" \t\r\n") != std::string_view::npos) {
    return fail(Error("enter a valid Nexus personal API key; it stays in this local launcher and is never saved"));
  }
  auto projectID = parseNexusProjectID(request.project);
  if (!projectID) return fail(projectID.error());
  std::string_view gameVersion = trimSpace(request.gameVersion);
  if (std::find(kGameVersions.begin(), kGameVersions.end(), gameVersion) == kGameVersions.end()) {
    return fail(Error("choose the exact 7 Days to Die compatibility label: 2.6, 3.0, 3.0.1, 3.1.0, 3.2.0, or 3.3.0"));
  }
  std::string_view side = trimSpace(request.side);
  if (std::find(kSides.begin(), kSides.end(), side) == kSides.end()) {
    return fail(Error("choose whether this mod is server-only, client-only, or required on both sides"));
  }

  std::string base(apiBase);
  while (base.ends_with('/')) base.pop_back();
  const std::string projectURL = fmt::format("{}/games/{}/mods/{}", base, kNexusGameDomain, *projectID);
  NexusModAPI mod;
  auto projectHeaders = nexusGetJSON(ctx, client, projectURL, key, launcherVersion, mod);
  if (!projectHeaders) return fail(projectHeaders.error());
  // The normalizers use the requested ID from here on, so the record has to be shown to belong to
  // it first.
  if (mod.modId != *projectID || !equalFoldASCII(mod.domainName, kNexusGameDomain)) {
    return fail(Error("Nexus returned metadata for a different game or project"));
  }
  if (!mod.available || trimSpace(mod.name).empty()) {
    return fail(Error("this Nexus project is unavailable or not published"));
  }
  NexusFilesAPI list;
  auto fileHeaders = nexusGetJSON(ctx, client, projectURL + "/files", key, launcherVersion, list);
  if (!fileHeaders) return fail(fileHeaders.error());

  NexusLookupResponse out;
  Time now = Time::now();
  now.nanos = 0;
  out.capturedAt = formatRFC3339(now).value_or("");
  out.sourcePage = nexusProjectPage(*projectID);
  out.project = nexusNormalizedProject(mod, *projectID, side);
  // The file list was fetched last, so its remaining counts are the newer ones; the project reply
  // fills in when they are absent.
  out.hourlyRemaining = firstHeader(*fileHeaders, *projectHeaders, "x-rl-hourly-remaining");
  out.dailyRemaining = firstHeader(*fileHeaders, *projectHeaders, "x-rl-daily-remaining");
  for (const auto& file : list.files) {
    // Categories 1 to 3 pass; a file in category 4, or one without a positive ID, is skipped
    // without an error.
    if (file.fileId <= 0 || file.categoryId < 1 || file.categoryId > 3) continue;
    out.files.push_back(nexusNormalizedFile(file, *projectID, gameVersion));
  }
  // A successful response therefore holds at least one file.
  if (out.files.empty())
    return fail(Error("Nexus returned no current main, update, or optional files for this project"));
  return out;
}

std::map<int64_t, NexusNormalizedFile> indexNexusFiles(const NexusLookupResponse& response) {
  std::map<int64_t, NexusNormalizedFile> out;
  for (const auto& f : response.files) out[f.fileId] = f;
  return out;
}

}  // namespace cv::owner
