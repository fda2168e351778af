// Forwarding the owner's catalogue selection to the service, and what of the
// service's reply may reach the page.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "owner/pairing.h"

namespace cv::owner {

inline constexpr int64_t kNexusSelectionLimit = 8 << 20;
inline constexpr const char* kNexusImportPath = "/api/mods/nexus/import";

// POST of the selection bytes, unchanged, to the service's import endpoint
// with the companion access token (through ownerServiceRequest).
Result<OwnerServiceReply> sendNexusImport(const Context& ctx, std::string_view origin, std::string_view accessToken,
                                          const std::string& selection);

// The import reply as the page may see it: an `archive` capability loses its
// secret `ticket` and is marked `ready` false, since no archive transfer can
// take it up in this program yet; the outer object and the capability are
// written with their keys sorted. A body without a capability is returned unchanged. Errors:
//   "Cindervale returned an invalid Nexus import response" (not an object)
//   "Cindervale returned an invalid archive transfer capability" (not an object)
Result<std::string> withoutArchiveTicket(const std::string& body);

}  // namespace cv::owner
