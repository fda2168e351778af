// Provider download links: which addresses a provider transfer may reach and
// which direct links are safe to fetch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv {

// True for an address a provider download may connect to. False for text
// that is no IP address, for loopback, private, link-local, multicast and
// unspecified addresses; an IPv4-mapped IPv6 address counts as its IPv4
// address. Every other address, reserved blocks included, is public.
bool publicProviderIP(std::string_view ip);

// True only for an https link (scheme compared ignoring case) with a host,
// without user information or fragment, and with no port or port 443.
bool validProviderDownloadURL(std::string_view url);

// The link in the canonical form used for requests (scheme in lower case,
// percent-encoding normalised), or nullopt when it is no absolute URL.
std::optional<std::string> canonicalProviderURL(std::string_view url);

}  // namespace cv
