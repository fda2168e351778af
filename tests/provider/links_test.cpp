/*
 * Pins three string rules for provider downloads: which IP literals count as public, which URLs
 * may be downloaded from, and how a URL is written back. The cases are literal inputs with no
 * network or shared state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "provider/links.h"

namespace cv {
namespace {

TEST(ProviderLinks, PublicAddressRanges) {
  struct Case {
    const char* ip;
    bool isPublic;
  };
  const Case cases[] = {
      // Public, including shared address space and other reserved blocks.
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"100.64.0.1", true},
      {"203.0.113.7", true},
      {"255.255.255.255", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"169.253.255.255", true},
      {"11.0.0.0", true},
      {"2606:4700::1111", true},
      {"2001:db8::1", true},
      {"fbff:ffff::1", true},
      {"fec0::1", true},
      {"::2", true},
      {"::ffff:8.8.8.8", true},
      // Loopback.
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"::1", false},
      // Private.
      {"10.0.0.5", false},
      {"10.255.255.255", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.2", false},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      // Link-local unicast and multicast, other multicast.
      {"169.254.169.254", false},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"ff02::1", false},
      {"ff05::2", false},
      // Unspecified.
      {"0.0.0.0", false},
      {"::", false},
      // Mapped addresses count as their IPv4 address.
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.5", false},
      {"::ffff:192.168.1.2", false},
      {"::ffff:0.0.0.0", false},
      // Not an address.
      {"", false},
      {"localhost", false},
      {"256.1.1.1", false},
      {"10.0.0", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {" 8.8.8.8", false},
  };
  // EXPECT keeps the loop going after a mismatch, and the streamed address names the failing row.
  for (const auto& c : cases) EXPECT_EQ(publicProviderIP(c.ip), c.isPublic) << c.ip;
}

// A missing port and 443 pass, while 80, 8443 and a colon with no digits fail. A bare "@" or "#"
// is refused even with nothing beside it.
TEST(ProviderLinks, DownloadURLRule) {
  struct Case {
    const char* url;
    bool valid;
  };
  const Case cases[] = {
      {"https://files.example.com/a/b.zip?token=x", true},
      {"HTTPS://files.example.com/a.zip", true},
      {"https://files.example.com:443/a.zip", true},
      {"https://[2001:db8::1]/a.zip", true},
      {"http://files.example.com/a.zip", false},
      {"ftp://files.example.com/a.zip", false},
      {"https://user:pw@files.example.com/a.zip", false},
      {"https://user@files.example.com/a.zip", false},
      {"https://@files.example.com/a.zip", false},
      {"https://files.example.com/a.zip#part", false},
      {"https://files.example.com/a.zip#", false},
      {"https://files.example.com:8443/a.zip", false},
      {"https://files.example.com:80/a.zip", false},
      {"https://files.example.com:/a.zip", false},
      {"https:///a.zip", false},
      {"https:/a.zip", false},
      {"files.example.com/a.zip", false},
      {"", false},
      {"https://files.example.com/a b.zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validProviderDownloadURL(c.url), c.valid) << c.url;
}

// Scheme and host are lowercased, but path and query keep their bytes: %7e and %41 stay escaped,
// because rewriting them would change what the server receives.
TEST(ProviderLinks, CanonicalForm) {
  EXPECT_EQ(canonicalProviderURL("HTTPS://Files.Example.COM/Path/%7eA.zip?X=%41").value(),
            "https://files.example.com/Path/%7eA.zip?X=%41");
  // An explicit default port is kept, not dropped.
  EXPECT_EQ(canonicalProviderURL("https://files.example.com:443/a%2Fb.zip").value(),
            "https://files.example.com:443/a%2Fb.zip");
  EXPECT_FALSE(canonicalProviderURL("not a url").has_value());
}

}  // namespace
}  // namespace cv
