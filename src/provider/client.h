// The HTTP client of provider transfers: https on port 443 only, no proxy,
// a few re-checked redirects, and connections only to public addresses that
// this program resolved and vetted itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace cv {

inline constexpr std::chrono::seconds kProviderTransferLimit{21600};
inline constexpr std::chrono::seconds kProviderConnectTimeout{30};
inline constexpr std::chrono::seconds kProviderKeepAlive{30};
inline constexpr int kProviderMaxRedirects = 7;

// The refusals of the provider client, recognised by identity.
const Error& errProviderPortNotHTTPS();    // "provider connection must use HTTPS on port 443"
const Error& errProviderHostUnresolved();  // "provider host could not be resolved"
const Error& errProviderPrivateAddress();  // "provider host resolves to a local or private network"
const Error& errProviderUnsafeRedirect();  // "provider redirected to an unsafe download URL"

// How a provider connection finds its address. Both functions may be
// replaced; empty ones mean the system resolver and a real TCP connection.
struct ProviderDialer {
  // Numeric addresses of a host name (both families), in the resolver's order.
  std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)> resolve;
  // Tries a connection to a numeric address (connection time-out included).
  std::function<Status(const Context&, const std::string& address, int port)> connect;
};

// The dial rule for a "host:port" target: resolves the host, walks the
// answer in order, refuses at the first address that is not public and
// returns the first public address that accepted a connection (IPv4-mapped
// addresses as IPv4), or the last connection error.
Result<std::string> dialProviderAddress(const Context& ctx, std::string_view hostPort, const ProviderDialer& dialer);

// The redirect rule: the target must be a valid provider link and fewer than
// eight requests may have been made in the chain.
Status checkProviderRedirect(const std::string& target, size_t requestsMade);

// A new client for one provider download.
std::unique_ptr<HttpClient> newProviderHTTPClient(ProviderDialer dialer = {});

}  // namespace cv
