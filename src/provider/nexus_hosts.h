// Nexus Mods host names: values of the outside service, kept here only.
#pragma once

#include <string_view>

namespace cv {

// The website (project pages, images) and its subdomains.
inline constexpr std::string_view kNexusWebsiteDomain = "nexusmods.com";
inline constexpr std::string_view kNexusWebsiteHost = "www.nexusmods.com";
// The content-delivery network's subdomains (archives, images).
inline constexpr std::string_view kNexusContentDomain = "nexus-cdn.com";
// The API: https on this host with the path prefix /v1.
inline constexpr std::string_view kNexusAPIHost = "api.nexusmods.com";
inline constexpr std::string_view kNexusAPIBase = "https://api.nexusmods.com/v1";

}  // namespace cv
