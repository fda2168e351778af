/*
 * Builds the text to show from the wanted parts of a URL. Input that parses is copied part by part
 * in its percent-encoded form; the rest is cut by plain string searches.
 */
#include "core/url_redact.h"

#include <boost/url.hpp>

namespace cv {

std::string redactedURL(std::string_view url) {
  if (auto u = boost::urls::parse_uri_reference(url)) {
    std::string out;
    if (u->has_scheme()) {
      out += u->scheme();
      out += ':';
    }
    if (u->has_authority()) {
      out += "//";
      out += u->encoded_host_and_port();
    }
    out += u->encoded_path();
    return out;
  }
  // Not a URL: cut what would be its query and fragment, then its user
  // information.
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out = rest.substr(0, scheme + 3);
    rest.remove_prefix(scheme + 3);
  } else if (rest.starts_with("//")) {
    out = "//";
    rest.remove_prefix(2);
  } else {
    return std::string(rest);
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  // The last "@" counts, so a password containing one goes as well: "a:b@c@host/x" after the
  // slashes leaves "host/x".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  out += rest;
  return out;
}

}  // namespace cv
