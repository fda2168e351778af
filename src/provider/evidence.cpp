/*
 * Judges from the fields of an artifact record alone, with no disk or network access, whether it
 * describes one exact provider archive. validProviderArtifact carries out the whole check and
 * stops at the first rule that fails: scalar fields first, then the delivery route, the chunk
 * digests and at last the manifest paths. The other functions hold no state; they normalise the
 * format, clean an entry path or tie a Nexus page to numeric ids, so each can also be called by
 * itself.
 */
#include "provider/evidence.h"

#include <set>

#include <boost/url.hpp>

#include "core/text.h"
#include "core/safe_paths.h"
#include "provider/nexus_hosts.h"

namespace cv {

namespace {

// The archive file name at the provider: no folder part, a known extension.
bool safeArchiveName(std::string_view name) {
  if (name.empty() || name.size() > 512) return false;
  // A colon is refused too, since on Windows it marks a drive or an alternate stream. With both
  // slashes gone the name cannot point into another folder.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find(':') != std::string_view::npos || name == "." || name == "..") {
    return false;
  }
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Only the text from the last dot counts, so "pack.v2.7Z" gives ".7z".
  std::string ext = toLowerASCII(name.substr(dot));
  return ext == ".zip" || ext == ".7z" || ext == ".rar";
}

// Returns the extension with its dot, or empty text when there is none. A separator after the last
// dot means that the dot belongs to a folder: "a.b/file" gives empty text.
std::string fileExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view rest = name.substr(dot);
  if (rest.find('/') != std::string_view::npos || rest.find('\\') != std::string_view::npos) return {};
  return std::string(rest);
}

}  // namespace

std::string providerArchiveFormat(std::string_view archiveFormat) {
  std::string_view s = trimSpace(archiveFormat);
  // Just one dot goes: " .ZIP " becomes "zip", but "..zip" becomes ".zip", which matches no format
  // in validProviderArtifact.
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return toLowerASCII(s);
}

Result<std::string> safeProviderArchivePath(std::string_view path) {
  std::string p(path);
  // Backslashes are turned first, so that the test for a leading "/" below also catches a path
  // that began with "\".
  for (auto& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p.front() == '/' || p.find(':') != std::string::npos) {
    return fail("provider archive has an unsafe path");
  }
  // The remaining path rules are those of safeZipPath, whose errors reach the caller as they are.
  return safeZipPath(p);
}

bool trustedNexusURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !equalFoldASCII(u->scheme(), "https") || u->has_userinfo()) return false;
  // Lower-cased before the domain comparison, because host names carry no letter case.
  std::string host = toLowerASCII(u->encoded_host());
  return onDomain(host, kNexusWebsiteDomain) || onDomain(host, kNexusContentDomain);
}

bool nexusProviderPageMatches(std::string_view page, int64_t project, int64_t file) {
  if (!trustedNexusURL(page)) return false;
  // The result needs no test: trustedNexusURL has just parsed the same text with the same parser.
  auto u = boost::urls::parse_uri(page);
  if (u->has_fragment() || project <= 0 || file <= 0) return false;
  // Ids are compared as text with their plain decimal form. For project 42 and file 7,
  // ".../mods/42?file_id=7" matches, while "mods/042" or "file_id=07" does not.
  const std::vector<std::string> segments = pathSegments(u->encoded_path());
  bool projectFound = false;
  const std::string projectText = std::to_string(project);
  // Writing the bound as i + 1 keeps the pair in range and also copes with an empty list, where
  // size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (equalFoldASCII(segments[i], "mods") && segments[i + 1] == projectText) projectFound = true;
  }
  if (!projectFound) return false;
  auto params = u->params();
  auto it = params.find("file_id");
  // A bare "file_id" without "=" is present but has no value, and is refused. If the key is
  // repeated, the first one decides.
  if (it == params.end() || !(*it).has_value) return false;
  return (*it).value == std::to_string(file);
}

bool validProviderArtifact(const ClientArtifact& a) {
  if (!isSHA256Hex(a.sourceSHA)) return false;
  // The upper limit is 50 GiB, itself still allowed.
  if (a.sourceSize < 1 || a.sourceSize > kMaxProviderSourceBytes) return false;
  if (a.provider.empty() || a.provider.size() > 64) return false;
  if (a.sourceManifests.empty() || a.sourceManifests.size() > 256) return false;
  const std::string format = providerArchiveFormat(a.archiveFormat);
  if (format != "zip" && format != "7z" && format != "rar") return false;
  // File name and declared format must agree: format "7z" accepts "pack.7Z" but not "pack.zip".
  if (!equalFoldASCII(fileExtension(a.fileName), "." + format)) return false;
  if (!safeArchiveName(a.fileName)) return false;

  const std::string delivery = toLowerASCII(trimSpace(a.providerDelivery));
  // Empty delivery text takes the same route as "service". These routes need providerResolve,
  // while nexus-local needs the project, file and page instead.
  if (delivery.empty() || delivery == "service" || delivery == "provider-direct") {
    if (a.providerResolve.empty()) return false;
  } else if (delivery == "nexus-local") {
    if (!equalFoldASCII(a.provider, "nexus")) return false;
    if (a.providerProject.empty() || a.providerFile.empty() || a.providerPage.empty()) return false;
    auto project = parseInt64(a.providerProject, true);
    auto file = parseInt64(a.providerFile, true);
    if (!project || !file) return false;
    if (!boost::urls::parse_uri_reference(a.providerPage)) return false;
    if (!nexusProviderPageMatches(a.providerPage, *project, *file)) return false;
  } else {
    return false;
  }

  const ChunkMap chunks = sourceChunkMap(a);
  // The map's validity is settled before chunkCount() is used below. A chunk may hold at most 512
  // MiB.
  if (a.sourceChunkSize < 1 || a.sourceChunkSize > kMaxProviderChunkBytes || !chunks.valid()) return false;
  // Each chunk needs its own digest, so a list that is too short or too long is refused.
  if (static_cast<int64_t>(a.sourceChunks.size()) != chunks.chunkCount()) return false;
  for (const auto& c : a.sourceChunks) {
    if (!isSHA256Hex(c)) return false;
  }

  // Holds cleaned paths in lower case, so "Mods/A/ModInfo.xml" and "mods\a\modinfo.xml" count as
  // the same location and the second one fails the record.
  std::set<std::string> seen;
  for (const auto& m : a.sourceManifests) {
    auto cleaned = safeProviderArchivePath(m.path);
    // The length limit applies to the cleaned path, not to the text as received.
    if (!cleaned || cleaned->size() > 256) return false;
    auto slash = cleaned->rfind('/');
    std::string_view last =
        slash == std::string::npos ? std::string_view(*cleaned) : std::string_view(*cleaned).substr(slash + 1);
    if (!equalFoldASCII(last, "ModInfo.xml")) return false;
    if (!seen.insert(toLowerASCII(*cleaned)).second) return false;
    if (m.name.size() > 256 || m.displayName.size() > 256 || m.version.size() > 128) return false;
  }
  return true;
}

}  // namespace cv
