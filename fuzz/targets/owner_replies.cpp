// What the owner companion takes from outside: the service's origin rule and
// approval links, the import reply relayed to the page, the owner's project
// reference, Nexus image links, the credential scan of a selection, the
// Nexus replies, one-time nxm:// authorizations and download-link replies.
// The first byte picks the helper.
#include <boost/url.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "owner/nexus_import.h"
#include "owner/nexus_lookup.h"
#include "owner/pairing.h"
#include "provider/nexus_download.h"
#include "service/catalog.h"

namespace {

using namespace cv;

// Scheme and host with port, lower-cased.
std::string originOf(const boost::urls::url_view& u) {
  return toLowerASCII(u.scheme()) + "://" + toLowerASCII(u.encoded_host_and_port());
}

void serviceTarget(std::string_view origin, std::string_view path) {
  auto out = owner::trustedServiceTarget(origin, path);
  if (!out) return;
  // An accepted target lies on the configured origin, without user info or
  // fragment, over https or plain http to a loopback name.
  auto t = boost::urls::parse_uri(*out);
  FUZZ_CHECK(t.has_value());
  FUZZ_CHECK(!t->has_userinfo() && !t->has_fragment());
  const std::string normalized = normalizeAPI(origin);
  auto o = boost::urls::parse_uri(normalized);
  FUZZ_CHECK(o.has_value());
  FUZZ_CHECK(originOf(*t) == originOf(*o));
  FUZZ_CHECK(equalFoldASCII(t->scheme(), "https") || owner::loopbackName(t->host_address()));
}

void approvalLink(std::string_view origin, std::string_view path, std::string_view pairID) {
  auto out = owner::trustedApprovalURL(origin, path, pairID);
  if (!out) return;
  auto t = boost::urls::parse_uri(*out);
  FUZZ_CHECK(t.has_value());
  FUZZ_CHECK(t->path() == "/mods");
  auto it = t->params().find("companionPair");
  FUZZ_CHECK(it != t->params().end() && (*it).value == pairID);
}

// No object under an archive key keeps a ticket.
bool ticketLeft(const json::Value& reply) {
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (!equalFoldASCII(it.key(), "archive") || !it->is_object()) continue;
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (equalFoldASCII(m.key(), "ticket")) return true;
    }
  }
  return false;
}

void importReply(std::string_view body) {
  Time now;
  now.unixSeconds = 1700000000;
  auto out = owner::readNexusImportReply(std::string(body), now);
  if (!out) return;
  auto v = json::parseFirst(out->body);
  FUZZ_CHECK(v.has_value() && v->is_object());
  FUZZ_CHECK(!ticketLeft(*v));
  if (!out->permit) return;
  // A permit keeps every rule of the capability.
  const auto& p = *out->permit;
  FUZZ_CHECK(p.ticket.starts_with(owner::kArchiveTicketPrefix));
  FUZZ_CHECK(out->body.find(p.ticket) == std::string::npos);
  FUZZ_CHECK(p.projectID > 0 && p.fileID > 0);
  FUZZ_CHECK(p.sizeBytes >= 1 && p.sizeBytes <= owner::kNexusArchiveMaxSize);
  FUZZ_CHECK(safeNexusArchiveName(p.fileName));
  FUZZ_CHECK(p.expiresAt.unixSeconds >= now.unixSeconds + 60);
}

// An accepted nxm:// authorization names exactly the expected file and
// expires within a day.
void nxmLink(std::string_view link) {
  Time now;
  now.unixSeconds = 1700000000;
  auto auth = parseNXMDownloadAuthorization(link, 124, 13539, now);
  if (!auth) return;
  FUZZ_CHECK(auth->expires > now.unixSeconds && auth->expires <= now.unixSeconds + 86400);
  FUZZ_CHECK(auth->key.size() >= 8 && auth->key.size() <= 256);
  FUZZ_CHECK(auth->key.find_first_of(" \t\r\n") == std::string::npos);
}

// Every delivery link of an accepted reply is https on a Nexus domain.
void downloadLinks(std::string_view body) {
  auto links = parseNexusDownloadLinks(body);
  if (!links) return;
  FUZZ_CHECK(!links->empty() && links->size() <= 20);
  for (const auto& link : *links) {
    auto u = boost::urls::parse_uri(link);
    FUZZ_CHECK(u.has_value() && u->scheme() == "https" && !u->has_userinfo());
    std::string host = toLowerASCII(u->encoded_host());
    FUZZ_CHECK(host == "nexusmods.com" || host.ends_with(".nexusmods.com") || host == "nexus-cdn.com" ||
               host.ends_with(".nexus-cdn.com"));
  }
}

void projectReference(std::string_view text) {
  auto id = owner::parseNexusProjectID(text);
  if (id) FUZZ_CHECK(*id > 0);
}

void image(std::string_view url) {
  std::string out = owner::trustedNexusImage(url);
  if (out.empty()) return;
  auto u = boost::urls::parse_uri(out);
  FUZZ_CHECK(u.has_value() && u->scheme() == "https");
  // Checked as written: no percent-encoded character may pass in the host.
  std::string host = toLowerASCII(u->encoded_host_address());
  FUZZ_CHECK(host.find('%') == std::string::npos);
  FUZZ_CHECK(host == "nexusmods.com" || host.ends_with(".nexusmods.com") || host.ends_with(".nexus-cdn.com"));
}

void nexusRecords(std::string_view body) {
  owner::NexusModAPI mod;
  if (json::decodeFirst(body, mod)) {
    auto p = owner::nexusNormalizedProject(mod, 7, "unknown");
    FUZZ_CHECK(p.imageUri.empty() || p.imageUri.starts_with("https://"));
    (void)json::encode(p);
  }
  owner::NexusFilesAPI files;
  if (json::decodeFirst(body, files)) {
    for (const auto& f : files.files) {
      auto n = owner::nexusNormalizedFile(f, 7, "3.0");
      FUZZ_CHECK(!n.fileName.empty());
      FUZZ_CHECK(n.sizeBytes >= 0 && n.sizeBytes < (int64_t{50} << 30));
      (void)json::encode(n);
    }
  }
  if (auto v = json::parseFirst(body)) (void)owner::containsCredentialField(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      auto [origin, path] = fuzz::splitAtNul(rest);
      serviceTarget(origin, path);
      break;
    }
    case 1: {
      auto [origin, more] = fuzz::splitAtNul(rest);
      auto [path, pairID] = fuzz::splitAtNul(more);
      approvalLink(origin, path, pairID);
      break;
    }
    case 2:
      importReply(rest);
      break;
    case 3:
      projectReference(rest);
      break;
    case 4:
      image(rest);
      break;
    case 5:
      nexusRecords(rest);
      break;
    case 6:
      nxmLink(rest);
      break;
    case 7:
      downloadLinks(rest);
      break;
  }
  return 0;
}
