// Parsers of the HTTP header values that the downloads read: dates,
// Retry-After, Content-Range and entity tags.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace cv {

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime).
// Dates beyond the system clock's range saturate at its ends.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view value);

// A Retry-After value: a whole number of seconds or a date.
using RetryAfter = std::variant<std::chrono::seconds, std::chrono::system_clock::time_point>;
// Blanks around the value are ignored; nullopt for anything else.
std::optional<RetryAfter> parseRetryAfter(std::string_view value);

// "bytes START-END/TOTAL" with START <= END < TOTAL.
struct ContentRange {
  int64_t start = 0;
  int64_t end = 0;
  int64_t total = 0;
};
[[nodiscard]] Result<ContentRange> parseContentRange(std::string_view header);

// The digest an ETag carries: weak prefix and surrounding quotes removed.
std::string entityTagDigest(std::string_view etag);

}  // namespace cv
