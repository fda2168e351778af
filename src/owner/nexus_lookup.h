// The owner's Nexus Mods metadata lookup: the owner's own API key, one
// project and its current files, normalized into the records the page turns
// into a catalogue selection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace cv::owner {

inline constexpr size_t kNexusLookupBodyLimit = 16384;
inline constexpr std::chrono::hours kNexusCredentialLifetime{2};
inline constexpr double kNexusMaxSizeKB = 52428800;  // 50 GiB in kilobytes

// The owner's request (POST /api/nexus/lookup); other keys are refused.
struct NexusLookupRequest {
  std::string apiKey;
  std::string project;
  std::string gameVersion;
  std::string side;
  static constexpr auto jsonFields() {
    using json::field;
    using R = NexusLookupRequest;
    return std::make_tuple(field("apiKey", &R::apiKey), field("project", &R::project),
                           field("gameVersion", &R::gameVersion), field("side", &R::side));
  }
};

// The parts of Nexus's mod record that are read.
struct NexusModUser {
  int64_t memberId = 0;
  std::string name;
  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("member_id", &NexusModUser::memberId), field("name", &NexusModUser::name));
  }
};

struct NexusModAPI {
  int64_t modId = 0;
  std::string domainName, name, summary, author, uploadedBy, pictureURL;
  int64_t createdTimestamp = 0, updatedTimestamp = 0;
  bool available = false;
  NexusModUser user;
  static constexpr auto jsonFields() {
    using json::field;
    using R = NexusModAPI;
    return std::make_tuple(
        field("mod_id", &R::modId), field("domain_name", &R::domainName), field("name", &R::name),
        field("summary", &R::summary), field("author", &R::author), field("uploaded_by", &R::uploadedBy),
        field("picture_url", &R::pictureURL), field("created_timestamp", &R::createdTimestamp),
        field("updated_timestamp", &R::updatedTimestamp), field("available", &R::available), field("user", &R::user));
  }
};

struct NexusFileAPI {
  int64_t fileId = 0;
  int64_t categoryId = 0;
  std::string categoryName, version, modVersion;
  double sizeKB = 0;
  std::string fileName, name;
  int64_t uploadedTimestamp = 0;
  std::string externalVirusScanURL;
  bool isPrimary = false;
  static constexpr auto jsonFields() {
    using json::field;
    using R = NexusFileAPI;
    return std::make_tuple(
        field("file_id", &R::fileId), field("category_id", &R::categoryId), field("category_name", &R::categoryName),
        field("version", &R::version), field("mod_version", &R::modVersion), field("size_kb", &R::sizeKB),
        field("file_name", &R::fileName), field("name", &R::name), field("uploaded_timestamp", &R::uploadedTimestamp),
        field("external_virus_scan_url", &R::externalVirusScanURL), field("is_primary", &R::isPrimary));
  }
};

struct NexusFilesAPI {
  std::vector<NexusFileAPI> files;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("files", &NexusFilesAPI::files)); }
};

struct NexusNormalizedProject {
  int64_t projectId = 0;
  std::string slug, title, summary, authorId, authorName, projectUri, imageUri, side, createdAt, updatedAt;
  std::vector<std::string> categories;
  std::vector<std::string> externalLinks;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using R = NexusNormalizedProject;
    return std::make_tuple(field("projectId", &R::projectId), field("slug", &R::slug), field("title", &R::title),
                           field("summary", &R::summary, OmitEmpty), field("authorId", &R::authorId, OmitEmpty),
                           field("authorName", &R::authorName, OmitEmpty), field("projectUri", &R::projectUri),
                           field("imageUri", &R::imageUri, OmitEmpty), field("side", &R::side),
                           field("createdAt", &R::createdAt, OmitEmpty), field("updatedAt", &R::updatedAt, OmitEmpty),
                           field("categories", &R::categories), field("externalLinks", &R::externalLinks));
  }
};

struct NexusNormalizedFile {
  int64_t fileId = 0;
  std::string fileName, version;
  int64_t sizeBytes = 0;
  std::string publishedAt;
  std::vector<std::string> gameVersions;
  std::string channel, downloadPageUri, scanStatus, categoryName;
  bool isPrimary = false;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using R = NexusNormalizedFile;
    return std::make_tuple(
        field("fileId", &R::fileId), field("fileName", &R::fileName), field("version", &R::version, OmitEmpty),
        field("sizeBytes", &R::sizeBytes, OmitEmpty), field("publishedAt", &R::publishedAt, OmitEmpty),
        field("gameVersions", &R::gameVersions), field("channel", &R::channel),
        field("downloadPageUri", &R::downloadPageUri), field("scanStatus", &R::scanStatus, OmitEmpty),
        field("categoryName", &R::categoryName, OmitEmpty), field("isPrimary", &R::isPrimary, OmitEmpty));
  }
};

struct NexusLookupResponse {
  std::string capturedAt;
  std::string sourcePage;
  NexusNormalizedProject project;
  std::vector<NexusNormalizedFile> files;
  std::string hourlyRemaining;
  std::string dailyRemaining;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using R = NexusLookupResponse;
    return std::make_tuple(field("capturedAt", &R::capturedAt), field("sourcePage", &R::sourcePage),
                           field("project", &R::project), field("files", &R::files),
                           field("hourlyRemaining", &R::hourlyRemaining, OmitEmpty),
                           field("dailyRemaining", &R::dailyRemaining, OmitEmpty));
  }
};

// The owner's key and the files of the last successful lookup; memory only.
struct NexusCredentialState {
  std::string apiKey;  // secret
  int64_t projectID = 0;
  std::map<int64_t, NexusNormalizedFile> files;
  Time expiresAt;
};

// The project ID of a numeric reference or a Nexus 7 Days to Die mod URL.
Result<int64_t> parseNexusProjectID(std::string_view text);
// RFC 3339 in UTC with whole seconds; "" for 0 and negative values.
std::string unixRFC3339(int64_t seconds);
// The canonical URL when it is https on a Nexus website or content-delivery
// host; "" otherwise.
std::string trustedNexusImage(std::string_view url);
// The trimmed value of `name` in `first`, else in `second`.
std::string firstHeader(const HttpHeaders& first, const HttpHeaders& second, std::string_view name);
// "https://www.nexusmods.com/7daystodie/mods/<id>"
std::string nexusProjectPage(int64_t projectID);

NexusNormalizedProject nexusNormalizedProject(const NexusModAPI& mod, int64_t projectID, std::string_view side);
NexusNormalizedFile nexusNormalizedFile(const NexusFileAPI& file, int64_t projectID, std::string_view gameVersion);

// Validates the request (key, project, compatibility label, side; no network
// call when one fails), fetches the project and its file list from `apiBase`
// and normalizes the current main, update and optional files.
Result<NexusLookupResponse> lookupNexus(const Context& ctx, const HttpClient& client, std::string_view apiBase,
                                        std::string_view launcherVersion, const NexusLookupRequest& request);

// The files of a lookup by file ID (a later duplicate wins).
std::map<int64_t, NexusNormalizedFile> indexNexusFiles(const NexusLookupResponse& response);

}  // namespace cv::owner
