// Forwarding the owner's catalogue selection to the service, and what of the
// service's reply may reach the page.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "owner/archive_state.h"
#include "owner/nexus_lookup.h"
#include "owner/pairing.h"

namespace cv::owner {

inline constexpr int64_t kNexusSelectionLimit = 8 << 20;
inline constexpr const char* kNexusImportPath = "/api/mods/nexus/import";

// POST of the selection bytes, unchanged, to the service's import endpoint
// with the companion access token (through ownerServiceRequest).
Result<OwnerServiceReply> sendNexusImport(const Context& ctx, std::string_view origin, std::string_view accessToken,
                                          const std::string& selection);

// The prefix of the service's archive transfer tickets (shared with the
// service).
inline constexpr std::string_view kArchiveTicketPrefix = "cvt_";
inline constexpr size_t kArchiveTicketMin = 40, kArchiveTicketMax = 160;
inline constexpr size_t kCanonicalIDMin = 16, kCanonicalIDMax = 64;
inline constexpr std::chrono::seconds kArchiveCapabilityMargin{60};

// The import reply read for the page: the archive capability it offers (none
// when `archive` is absent or null) and the body the page may see, in which
// the capability has lost its secret `ticket` and carries `ready` true, and
// the outer object and the capability have their keys sorted. Without a
// capability the body is the reply, byte for byte. Errors:
//   "Cindervale returned an invalid Nexus import response" (no JSON object)
//   "Cindervale returned an invalid archive transfer capability" (undecodable)
//   "Cindervale returned an invalid or expired archive transfer capability"
//   "Cindervale archive response could not be sanitized"
struct NexusImportRelay {
  std::optional<NexusArchivePermit> permit;
  std::string body;
};
Result<NexusImportRelay> readNexusImportReply(const std::string& body, const Time& now);

// Whether the capability names exactly a file of the owner's last lookup
// (same project, a listed file with the same name byte for byte and the same
// size) while that lookup's credential has not expired.
bool nexusPermitMatchesLookup(const NexusArchivePermit& permit, const NexusCredentialState& lookup, const Time& now);

}  // namespace cv::owner
