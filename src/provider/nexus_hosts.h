// Nexus Mods host names: values of the outside service, kept here only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cv {

// The website (project pages, images) and its subdomains.
inline constexpr std::string_view kNexusWebsiteDomain = "nexusmods.com";
inline constexpr std::string_view kNexusWebsiteHost = "www.nexusmods.com";
// The content-delivery network's subdomains (archives, images).
inline constexpr std::string_view kNexusContentDomain = "nexus-cdn.com";
// The API: https on this host with the path prefix /v1.
inline constexpr std::string_view kNexusAPIHost = "api.nexusmods.com";
inline constexpr std::string_view kNexusAPIBase = "https://api.nexusmods.com/v1";

// Whether the lower-cased host is `domain` or one of its subdomains.
inline bool onDomain(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

// A URL path without its leading and trailing "/", split at "/".
inline std::vector<std::string> pathSegments(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    out.emplace_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace cv
