// The evidence a manifest must carry for a mod fetched from its provider:
// the immutable source identity, the approved ModInfo.xml locations and,
// for Nexus-local delivery, the exact Nexus project and file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/chunk_map.h"
#include "core/error.h"
#include "provider/nexus_hosts.h"
#include "service/records.h"

namespace cv {

inline constexpr int64_t kMaxProviderSourceBytes = 53687091200;
inline constexpr int64_t kMaxProviderChunkBytes = 536870912;

// The evidence check of a provider artifact.
bool validProviderArtifact(const ClientArtifact& artifact);

// The chunks a provider archive is fetched and verified in.
inline ChunkMap sourceChunkMap(const ClientArtifact& a) { return {a.sourceSize, a.sourceChunkSize}; }
// The archive format: trimmed, one leading dot removed, lower-cased.
std::string providerArchiveFormat(std::string_view archiveFormat);
// An entry path inside a provider archive, cleaned with "/" separators, or
// "provider archive has an unsafe path" (or the package path errors).
Result<std::string> safeProviderArchivePath(std::string_view path);
// An https URL on the Nexus website or content domains without user info.
bool trustedNexusURL(std::string_view url);
// The page names exactly this Nexus project and file.
bool nexusProviderPageMatches(std::string_view page, int64_t project, int64_t file);

}  // namespace cv
