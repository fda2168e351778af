/*
 * Sends the owner's selection to the service and splits the reply into a part the program keeps
 * and a part the page may see. readNexusImportReply finds the archive capability, has it checked
 * by validNexusArchiveCapability, and returns the permit with the ticket beside a rebuilt body
 * without it. nexusPermitMatchesLookup then answers a separate question: whether that permit names
 * a file the owner really looked up.
 */
#include "owner/nexus_import.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "provider/nexus_download.h"

namespace cv::owner {

Result<OwnerServiceReply> sendNexusImport(const Context& ctx, std::string_view origin, std::string_view accessToken,
                                          const std::string& selection) {
  HttpHeaders headers;
  headers.set("Content-Type", "application/json");
  headers.set("X-Cindervale-Action", "import-nexus-catalog");
  headers.set("Authorization", "Bearer " + std::string(accessToken));
  return ownerServiceRequest(ctx, origin, "POST", kNexusImportPath, headers, selection);
}

namespace {

// The object with its own keys in sorted order; member values as they are.
json::Value sortedKeys(const json::Value& v) {
  // The map sorts keys by byte value, so "Z" comes before "a". Nested objects keep their own
  // order, which is why the capability is sorted separately below.
  std::map<std::string, const json::Value*> members;
  for (auto it = v.begin(); it != v.end(); ++it) members[it.key()] = &it.value();
  json::Value out = json::Value::object();
  for (const auto& [k, member] : members) out[k] = *member;
  return out;
}

// The capability as the service writes it.
struct NexusArchiveCapability {
  // IDs and expiry arrive as text; validNexusArchiveCapability converts them and refuses what does
  // not parse.
  std::string ticket, canonicalId, projectId, fileId, fileName;
  int64_t sizeBytes = 0;
  std::string gameVersion, expiresAt;
  static constexpr auto jsonFields() {
    using json::field;
    using C = NexusArchiveCapability;
    return std::make_tuple(field("ticket", &C::ticket), field("canonicalId", &C::canonicalId),
                           field("projectId", &C::projectId), field("fileId", &C::fileId),
                           field("fileName", &C::fileName), field("sizeBytes", &C::sizeBytes),
                           field("gameVersion", &C::gameVersion), field("expiresAt", &C::expiresAt));
  }
};

// True for an empty string, so the caller checks the length first. Bytes of non-ASCII letters are
// refused.
bool asciiAlnum(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The permit of a capability that keeps every rule, or nullopt.
std::optional<NexusArchivePermit> validNexusArchiveCapability(const NexusArchiveCapability& c, const Time& now) {
  auto project = parseInt64(c.projectId);
  auto file = parseInt64(c.fileId);
  auto expires = parseRFC3339(c.expiresAt);
  if (!project || !file || !expires || *project <= 0 || *file <= 0) return std::nullopt;
  if (!c.ticket.starts_with(kArchiveTicketPrefix) || c.ticket.size() < kArchiveTicketMin ||
      c.ticket.size() > kArchiveTicketMax) {
    return std::nullopt;
  }
  // The ID becomes part of the upload's URL path, so nothing but letters and digits may pass.
  if (c.canonicalId.size() < kCanonicalIDMin || c.canonicalId.size() > kCanonicalIDMax || !asciiAlnum(c.canonicalId)) {
    return std::nullopt;
  }
  if (!safeNexusArchiveName(c.fileName) || c.sizeBytes < 1 || c.sizeBytes > kNexusArchiveMaxSize) return std::nullopt;
  // The permit must last at least 60 more seconds: at second 1000, an expiry of 1060 is accepted
  // and 1059 is refused.
  Time earliest = now;
  earliest.unixSeconds += kArchiveCapabilityMargin.count();
  if (*expires < earliest) return std::nullopt;
  return NexusArchivePermit{.ticket = c.ticket,
                            .canonicalID = c.canonicalId,
                            .projectID = *project,
                            .fileID = *file,
                            .fileName = c.fileName,
                            .sizeBytes = c.sizeBytes,
                            .gameVersion = c.gameVersion,
                            .expiresAt = *expires};
}

}  // namespace

Result<NexusImportRelay> readNexusImportReply(const std::string& body, const Time& now) {
  auto reply = json::parseFirst(body);
  if (!reply || !reply->is_object()) return fail(Error("Cindervale returned an invalid Nexus import response"));
  static const Error undecodable("Cindervale returned an invalid archive transfer capability");
  // Keys are matched ignoring case, as the capability's reader matches them:
  // an "Archive" or "Ticket" spelling must not carry the secret past this.
  const json::Value* archive = nullptr;
  // Keeps the spelling the reply used, so the rebuild below replaces exactly that member.
  std::string archiveKey;
  for (auto it = reply->begin(); it != reply->end(); ++it) {
    // Null members are passed over, so a null "archive" beside a filled "Archive" is not a
    // duplicate.
    if (!equalFoldASCII(it.key(), "archive") || it->is_null()) continue;
    // Two capabilities in one reply: neither is taken.
    if (archive != nullptr) return fail(undecodable);
    archive = &it.value();
    archiveKey = it.key();
  }
  if (archive == nullptr) return NexusImportRelay{std::nullopt, body};

  NexusArchiveCapability capability;
  if (!archive->is_object() || !json::decode(*archive, capability)) return fail(undecodable);
  auto permit = validNexusArchiveCapability(capability, now);
  if (!permit) return fail(Error("Cindervale returned an invalid or expired archive transfer capability"));

  json::Value relayed = json::Value::object();
  // Every spelling of "ticket" is dropped, and of "ready" too, so the service's own value cannot
  // stand beside the one set below. Other members pass through.
  for (auto m = archive->begin(); m != archive->end(); ++m) {
    if (!equalFoldASCII(m.key(), "ticket") && !equalFoldASCII(m.key(), "ready")) relayed[m.key()] = m.value();
  }
  relayed["ready"] = true;
  json::Value out = json::Value::object();
  for (auto it = reply->begin(); it != reply->end(); ++it) {
    if (it.key() == archiveKey) {
      out[it.key()] = sortedKeys(relayed);
    } else if (equalFoldASCII(it.key(), "archive")) {
      out[it.key()] = nullptr;  // another spelling, null
    } else {
      out[it.key()] = it.value();
    }
  }
  std::string text;
  // An encoding exception becomes an ordinary error. The original body is no fallback, as it still
  // holds the ticket.
  try {
    text = json::encode(sortedKeys(out));
  } catch (const std::exception&) {
    return fail(Error("Cindervale archive response could not be sanitized"));
  }
  return NexusImportRelay{std::move(*permit), std::move(text)};
}

// An empty key means there is no credential to download with. An expiry equal to `now` still
// counts as valid, without the margin a new capability needs.
bool nexusPermitMatchesLookup(const NexusArchivePermit& permit, const NexusCredentialState& lookup, const Time& now) {
  if (lookup.apiKey.empty() || lookup.expiresAt < now || lookup.projectID != permit.projectID) return false;
  auto file = lookup.files.find(permit.fileID);
  return file != lookup.files.end() && file->second.fileName == permit.fileName &&
         file->second.sizeBytes == permit.sizeBytes;
}

}  // namespace cv::owner
