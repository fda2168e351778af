// The HTTP helpers that read what a server sends or what a manifest links:
// Retry-After (whole seconds and the three HTTP date forms), Content-Range,
// ETag digests, URL resolution and path-segment escaping. The first byte
// picks the helper.
#include <boost/url.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/http.h"
#include "core/http_headers.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "service/catalog.h"
#include "service/package_download.h"

namespace {

using namespace cv;
using namespace std::chrono_literals;

void retryAfter(std::string_view value, int attempt, int64_t nowSeconds) {
  HttpResponse r;
  r.status = 503;
  r.headers.add("Retry-After", std::string(value));
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds));
  const Clock::duration wait = packageRetryDelay(&r, attempt, now);
  // A server can ask for anything; the wait stays between 0 and 60 seconds.
  FUZZ_CHECK(wait >= 0s && wait <= 60s);
  (void)formatWait(wait);
}

void contentRange(std::string_view value) {
  auto r = parseContentRange(value);
  if (!r) return;
  FUZZ_CHECK(r->start >= 0 && r->start <= r->end && r->end < r->total);
}

void entityTag(std::string_view value) {
  const std::string d = entityTagDigest(value);
  FUZZ_CHECK(d.size() <= value.size());
  FUZZ_CHECK(!d.starts_with('"') && !d.ends_with('"'));
  // The digest is a piece of the header as sent.
  FUZZ_CHECK(value.find(d) != std::string_view::npos);
}

// Scheme and authority of a parsed absolute URL, lower-cased.
std::string origin(const boost::urls::url_view& u) {
  return toLowerASCII(u.scheme()) + "://" + toLowerASCII(u.encoded_authority());
}

void resolve(std::string_view base, std::string_view ref) {
  const std::string out = endpoint(base, ref);
  auto r = boost::urls::parse_uri_reference(ref);
  const std::string normalized = normalizeAPI(base);
  auto b = boost::urls::parse_uri(normalized);
  // A reference without scheme and authority stays at the base's origin.
  if (r && !r->has_scheme() && !r->has_authority() && b && b->has_authority() && !ref.starts_with("//") && out != ref) {
    auto u = boost::urls::parse_uri(out);
    FUZZ_CHECK(u);
    FUZZ_CHECK(origin(*u) == origin(*b));
    FUZZ_CHECK(u->encoded_path().empty() || u->encoded_path().starts_with("/"));
  }
}

void segment(std::string_view base, std::string_view raw) {
  const std::string esc = escapePathSegment(raw);
  // Only unreserved bytes and %XX escapes, and it decodes back to the input.
  std::string decoded;
  for (size_t i = 0; i < esc.size(); ++i) {
    char c = esc[i];
    FUZZ_CHECK(c != '/' && c != '?' && c != '#' && c != '\\' && static_cast<unsigned char>(c) > 0x20 &&
               static_cast<unsigned char>(c) < 0x7f);
    if (c == '%') {
      FUZZ_CHECK(i + 2 < esc.size());
      decoded += static_cast<char>(std::stoi(esc.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += c;
    }
  }
  FUZZ_CHECK(decoded == raw);
  // A service path built from an escaped segment keeps the base's origin
  // and ends in exactly that one segment.
  const std::string normalized = normalizeAPI(base);
  auto b = boost::urls::parse_uri(normalized);
  if (!b || !b->has_authority() || !(b->encoded_path().empty() || b->encoded_path().starts_with("/"))) return;
  if (raw.empty() || raw == "." || raw == "..") return;
  const std::string out = endpoint(base, "/api/modsets/" + esc);
  auto u = boost::urls::parse_uri(out);
  FUZZ_CHECK(u);
  FUZZ_CHECK(origin(*u) == origin(*b));
  FUZZ_CHECK(u->encoded_path() == "/api/modsets/" + esc);
  FUZZ_CHECK(!u->has_query() && !u->has_fragment());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const uint8_t arg = data[1];
  switch (data[0] % 5) {
    case 0: {
      // Now anywhere from 1902 to 2038 and beyond, so far dates meet odd clocks.
      const int64_t now = (static_cast<int64_t>(arg) - 128) * 33'554'432 + 784'111'777;
      retryAfter(rest, arg % 8, now);
      break;
    }
    case 1:
      contentRange(rest);
      break;
    case 2:
      entityTag(rest);
      break;
    case 3: {
      auto [base, ref] = fuzz::splitAtNul(rest);
      resolve(base, ref);
      break;
    }
    case 4: {
      auto [base, raw] = fuzz::splitAtNul(rest);
      segment(base, raw);
      break;
    }
  }
  return 0;
}
