/*
 * Judges provider addresses and links from their text alone; no host name is looked up here.
 * publicProviderIP parses an address and passes its bytes to the IPv4 or IPv6 range test, while
 * the two URL functions check a link and bring it into one spelling. The link check does not look
 * at what address a host stands for, so the two kinds of check do not replace each other.
 */
#include "provider/links.h"

#include <array>
#include <cstdint>

#include <boost/url.hpp>

#include "core/text.h"

namespace cv {

namespace {

bool publicV4(const std::array<unsigned char, 4>& b) {
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;  // unspecified
  if (b[0] == 127) return false;                                       // loopback
  if (b[0] == 10) return false;                                        // private
  // The mask keeps the upper four bits, which covers 172.16 to 172.31: 20 & 0xf0 is 16 and is
  // refused, 32 & 0xf0 is 32 and passes.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;                // private
  if (b[0] == 192 && b[1] == 168) return false;                        // private
  if (b[0] == 169 && b[1] == 254) return false;                        // link-local
  // Covers 224 to 239; a first byte of 240 or more passes as public.
  if ((b[0] & 0xf0) == 224) return false;                              // multicast
  return true;
}

bool publicV6(const std::array<unsigned char, 16>& b) {
  bool zeroPrefix = true;
  for (int i = 0; i < 15; ++i) zeroPrefix = zeroPrefix && b[i] == 0;
  if (zeroPrefix && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return false;                     // fc00::/7
  // The top two bits of the second byte must be 10, so fe80 to febf are refused.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;     // fe80::/10
  if (b[0] == 0xff) return false;                              // ff00::/8
  return true;
}

}  // namespace

bool publicProviderIP(std::string_view ip) {
  if (auto v4 = boost::urls::parse_ipv4_address(ip)) return publicV4(v4->to_bytes());
  if (auto v6 = boost::urls::parse_ipv6_address(ip)) {
    auto bytes = v6->to_bytes();
    if (v6->is_v4_mapped()) return publicV4({bytes[12], bytes[13], bytes[14], bytes[15]});
    return publicV6(bytes);
  }
  return false;
}

bool validProviderDownloadURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  if (!equalFoldASCII(u->scheme(), "https")) return false;
  if (u->has_userinfo() || u->has_fragment()) return false;
  if (!u->has_authority() || u->encoded_host().empty()) return false;
  // Compared as text, so "0443" is refused although its number is the same.
  if (u->has_port() && u->port() != "443") return false;
  return true;
}

std::optional<std::string> canonicalProviderURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  // The parse result only views the caller's text; the copy owns its buffer and can be changed.
  boost::urls::url u(*parsed);
  // Only scheme and authority are normalised. Path and query stay as received, so a signature that
  // covers them still fits.
  u.normalize_scheme();
  u.normalize_authority();
  return std::string(u.buffer());
}

}  // namespace cv
