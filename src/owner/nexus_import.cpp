#include "owner/nexus_import.h"

#include <nlohmann/json.hpp>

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
  std::map<std::string, const json::Value*> members;
  for (auto it = v.begin(); it != v.end(); ++it) members[it.key()] = &it.value();
  json::Value out = json::Value::object();
  for (const auto& [k, member] : members) out[k] = *member;
  return out;
}

}  // namespace

Result<std::string> withoutArchiveTicket(const std::string& body) {
  auto reply = json::parseFirst(body);
  if (!reply || !reply->is_object()) return fail(Error("Cindervale returned an invalid Nexus import response"));
  // Keys are matched ignoring case, as the capability's reader matches them:
  // an "Archive" or "Ticket" spelling must not carry the secret past this.
  bool capability = false;
  json::Value out = json::Value::object();
  for (auto it = reply->begin(); it != reply->end(); ++it) {
    if (!json::keyEqualFold(it.key(), "archive") || it->is_null()) {
      out[it.key()] = it.value();
      continue;
    }
    if (!it->is_object()) return fail(Error("Cindervale returned an invalid archive transfer capability"));
    capability = true;
    json::Value archive = json::Value::object();
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (!json::keyEqualFold(m.key(), "ticket") && !json::keyEqualFold(m.key(), "ready")) archive[m.key()] = m.value();
    }
    archive["ready"] = false;
    out[it.key()] = sortedKeys(archive);
  }
  if (!capability) return body;
  return json::encode(sortedKeys(out));
}

}  // namespace cv::owner
