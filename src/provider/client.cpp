/*
 * Turns a provider's host into one checked numeric address and ties an HTTP client to it. The
 * routing hook rebuilds "host:port" from the hop's URL and hands it to the dial rule, which splits
 * it, resolves the host and probes the answers until one connects. The winner becomes the hop's
 * allowed address and, for a host name, its fixed resolver entry, so a second lookup cannot give
 * another answer. Redirect targets and connected addresses are tested by hooks of their own.
 */
#include "provider/client.h"

#include <algorithm>

#include <boost/url.hpp>

#include "core/text.h"
#include "platform/net.h"
#include "provider/links.h"

namespace cv {

// The static is built on the first call and the same object is returned afterwards, so a refusal
// can be recognised by identity.
const Error& errProviderPortNotHTTPS() {
  static const Error e("provider connection must use HTTPS on port 443");
  return e;
}
const Error& errProviderHostUnresolved() {
  static const Error e("provider host could not be resolved");
  return e;
}
const Error& errProviderPrivateAddress() {
  static const Error e("provider host resolves to a local or private network");
  return e;
}
const Error& errProviderUnsafeRedirect() {
  static const Error e("provider redirected to an unsafe download URL");
  return e;
}

namespace {

// "host:port" split like a network address: an IPv6 host sits in brackets.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    // For "[h]:443", `close` is 2, the host is the one character after the bracket and the port
    // starts at index 4. The length test must come before the index.
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(hp.substr(0, colon));
    // A colon left in the host makes the boundary between address and port ambiguous, so the text
    // is refused.
    if (host.find(':') != std::string::npos) return false;  // unbracketed IPv6
    port = std::string(hp.substr(colon + 1));
  }
  // An empty port passes here; the caller's comparison with "443" refuses it.
  return !host.empty();
}

// An IPv4-mapped IPv6 address as its IPv4 text; any other address unchanged.
std::string unmapped(const std::string& ip) {
  // The last four bytes of a mapped address are the IPv4 address. Text that is not IPv6 fails to
  // parse and falls through unchanged.
  if (auto v6 = boost::urls::parse_ipv6_address(ip); v6 && v6->is_v4_mapped()) {
    auto b = v6->to_bytes();
    return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  return ip;
}

Result<std::vector<std::string>> systemResolve(const Context&, const std::string& host) {
  return platform::lookupHostAddresses(host);
}

Status systemConnect(const Context& ctx, const std::string& address, int port) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kProviderConnectTimeout);
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now());
    // The shorter limit wins: 12 s left gives 12 s, 45 s left gives 30 s. A deadline already
    // passed would be negative and becomes 0.
    limit = std::clamp(left, std::chrono::milliseconds(0), limit);
  }
  return platform::probeTcpConnect(address, port, limit, [&ctx] { return ctx.check(); });
}

}  // namespace

Result<std::string> dialProviderAddress(const Context& ctx, std::string_view hostPort, const ProviderDialer& dialer) {
  std::string host, port;
  if (!splitHostPort(hostPort, host, port) || port != "443") return fail(errProviderPortNotHTTPS());
  auto resolve = dialer.resolve ? dialer.resolve : systemResolve;
  auto connect = dialer.connect ? dialer.connect : systemConnect;

  auto addresses = resolve(ctx, host);
  // A failed lookup and an empty answer are reported alike. Past this line the loop runs at least
  // once.
  if (!addresses || addresses->empty()) return fail(errProviderHostUnresolved());
  std::optional<Error> last;
  for (const auto& raw : *addresses) {
    if (auto e = ctx.err()) return fail(*e);
    std::string ip = unmapped(raw);
    // One address that is not public ends the dial, even if public ones follow it. An earlier
    // address that accepted a connection has already been returned by then.
    if (!publicProviderIP(ip)) return fail(errProviderPrivateAddress());
    auto st = connect(ctx, ip, 443);
    if (st) return ip;
    last = st.error();
  }
  // `last` is set here, since each pass that did not return stored its error.
  return fail(*last);
}

Status checkProviderRedirect(const std::string& target, size_t requestsMade) {
  // With a limit of 7 redirects, a chain with 7 requests made may go on and one with 8 is refused.
  if (!validProviderDownloadURL(target) || requestsMade >= kProviderMaxRedirects + 1) {
    return fail(errProviderUnsafeRedirect());
  }
  return {};
}

std::unique_ptr<HttpClient> newProviderHTTPClient(ProviderDialer dialer) {
  HttpClientOptions o;
  o.useProxy = false;
  o.httpsOnly = true;
  o.timeout = kProviderTransferLimit;
  o.connectTimeout = kProviderConnectTimeout;
  o.keepAliveInterval = kProviderKeepAlive;
  // The chain's own rule decides; the generic limit only backs it up.
  o.maxRedirects = kProviderMaxRedirects + 1;
  o.checkRedirect = [](const RedirectHop& hop) { return checkProviderRedirect(hop.next.url, hop.via.size()); };
  // The dialer is captured by value because the client outlives this call.
  o.routeHop = [dialer](const Context& ctx, const std::string& url) -> Result<HttpHopRoute> {
    auto u = boost::urls::parse_uri(url);
    if (!u || !equalFoldASCII(u->scheme(), "https")) return fail(errProviderPortNotHTTPS());
    std::string host;
    bool literal = false;
    switch (u->host_type()) {
      case boost::urls::host_type::ipv6:
        host = u->host_ipv6_address().to_string();
        literal = true;
        break;
      case boost::urls::host_type::ipv4:
        host = std::string(u->encoded_host());
        literal = true;
        break;
      default:
        host = u->host();
        break;
    }
    // An explicit port is passed on as written, so the dial rule can refuse anything but 443.
    std::string port = u->has_port() ? std::string(u->port()) : "443";
    std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    auto ip = dialProviderAddress(ctx, target, dialer);
    if (!ip) return fail(ip.error());
    HttpHopRoute route;
    route.allowedAddresses.push_back(*ip);
    // A numeric host needs no resolver entry; the allowed address alone binds it.
    if (!literal) {
      std::string pinned = ip->find(':') != std::string::npos ? "[" + *ip + "]" : *ip;
      route.resolve.push_back(fmt::format("{}:443:{}", host, pinned));
    }
    return route;
  };
  // Connections are checked again where they actually go.
  o.connectHook = o.connectedHook = [](const std::string& address, int) -> Status {
    if (!publicProviderIP(address)) return fail(errProviderPrivateAddress());
    return {};
  };
  return std::make_unique<HttpClient>(std::move(o));
}

}  // namespace cv
