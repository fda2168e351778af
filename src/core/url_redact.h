// URLs in messages. Query strings, fragments and user information carry
// secrets often enough (signed delivery links, one-time keys, API tokens)
// that no error text or status message shows them: a URL is quoted with its
// scheme, host, port and path only.
#pragma once

#include <string>
#include <string_view>

namespace cv {

// "https://user:pw@host:8443/a/b?key=1#x" -> "https://host:8443/a/b". Text
// that does not parse as a URL loses everything from the first "?" or "#"
// and anything up to an "@" in what would be its authority.
std::string redactedURL(std::string_view url);

}  // namespace cv
