/*
 * Parses HTTP header values into typed results: dates, retry delays, byte ranges and entity tags.
 * Dates go through Cursor, which consumes the text from the left and remembers the first mismatch,
 * so parseHTTPDate can write each format as a straight run of steps and test once at the end.
 * parseRetryAfter builds on it when the value is not a plain number. Malformed dates, delays and
 * ranges yield an empty optional or an error, while entity tags are only stripped of their
 * decoration.
 */
#include "core/http_headers.h"

#include <array>

#include "core/text.h"
#include "core/timefmt.h"

namespace cv {

namespace {

// RFC 9110 dates: IMF-fixdate, RFC 850 and asctime.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// Once ok is false it stays false and later steps consume nothing. Values returned after a failure
// are placeholders, so use them only when end() is true.
struct Cursor {
  std::string_view s;
  bool ok = true;

  bool lit(std::string_view l) {
    if (!ok || !s.starts_with(l)) return ok = false;
    s.remove_prefix(l.size());
    return true;
  }
  // Takes exactly n digits and does not check the range of the value: "08" gives 8, while "8:"
  // fails.
  int digits(size_t n) {
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  template <size_t N>
  int oneOf(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (size_t i = 0; i < N; ++i) {
      // Compares prefixes, so the short name "Sun" also matches the start of "Sunday"; the literal
      // that follows then rejects the wrong format.
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
  // "_2": a day of month padded with a space or written with two digits.
  int paddedDay() {
    if (ok && !s.empty() && s.front() == ' ') {
      s.remove_prefix(1);
      return digits(1);
    }
    return digits(2);
  }
  void clock(int& h, int& m, int& sec) {
    h = digits(2);
    lit(":");
    m = digits(2);
    lit(":");
    sec = digits(2);
  }
  // Requires the whole input to be used up, so trailing text makes a date invalid.
  bool end() const { return ok && s.empty(); }
};

// Dates beyond the clock's range saturate at its ends (a wait until then is
// capped like any long wait).
std::optional<std::chrono::system_clock::time_point> makeTime(int year, int month0, int day, int h, int m, int s) {
  // oneOf counts months from 0, so "Nov" arrives as 10 and is passed on as 11.
  if (month0 < 0 || day < 0) return std::nullopt;
  return systemTimeFromUTC(year, static_cast<unsigned>(month0 + 1), static_cast<unsigned>(day), h, m, s);
}

}  // namespace

// Tries three formats in turn, each with a new Cursor at the start of the text. The weekday must
// be a known name but is not compared with the date.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view v) {
  int h = 0, m = 0, s = 0;
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    Cursor c{v};
    c.oneOf(kShortDays);
    c.lit(", ");
    int day = c.digits(2);
    c.lit(" ");
    int mon = c.oneOf(kMonths);
    c.lit(" ");
    int year = c.digits(4);
    c.lit(" ");
    c.clock(h, m, s);
    c.lit(" GMT");
    if (c.end()) return makeTime(year, mon, day, h, m, s);
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    Cursor c{v};
    c.oneOf(kLongDays);
    c.lit(", ");
    int day = c.digits(2);
    c.lit("-");
    int mon = c.oneOf(kMonths);
    c.lit("-");
    int yy = c.digits(2);
    c.lit(" ");
    c.clock(h, m, s);
    c.lit(" GMT");
    // Two-digit years from 69 up belong to the 1900s and the rest to the 2000s: 94 gives 1994, 68
    // gives 2068.
    if (c.end()) return makeTime(yy >= 69 ? 1900 + yy : 2000 + yy, mon, day, h, m, s);
  }
  {  // Sun Nov  6 08:49:37 1994
    Cursor c{v};
    c.oneOf(kShortDays);
    c.lit(" ");
    int mon = c.oneOf(kMonths);
    c.lit(" ");
    int day = c.paddedDay();
    c.lit(" ");
    c.clock(h, m, s);
    c.lit(" ");
    int year = c.digits(4);
    if (c.end()) return makeTime(year, mon, day, h, m, s);
  }
  return std::nullopt;
}

std::optional<RetryAfter> parseRetryAfter(std::string_view value) {
  std::string_view v = trimSpace(value);
  // A plain number is a delay in seconds, so "120" means two minutes; anything else must be a
  // date.
  if (auto n = parseInt64(v)) return RetryAfter(std::chrono::seconds(*n));
  if (auto at = parseHTTPDate(v)) return RetryAfter(*at);
  return std::nullopt;
}

Result<ContentRange> parseContentRange(std::string_view header) {
  static const auto invalid = [] { return fail("invalid Content-Range"); };
  std::string_view v = trimSpace(header);
  if (!v.starts_with("bytes ")) return invalid();
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return invalid();
  auto start = parseInt64(v.substr(0, dash));
  // For "0-499/1234" the dash is at 1 and the slash at 5, so this takes the 3 characters "499".
  auto end = parseInt64(v.substr(dash + 1, slash - dash - 1));
  auto total = parseInt64(v.substr(slash + 1));
  if (!start || !end || !total) return invalid();
  // The end is inclusive, so it must stay below the total: 0-499/500 is valid, 0-500/500 is not.
  // An unknown total, "*", has already failed as a number.
  if (*start < 0 || *start > *end || *end >= *total) return invalid();
  return ContentRange{*start, *end, *total};
}

// Weak and strong forms of a tag give the same text: W/"abc", "abc" and a bare abc all become abc.
std::string entityTagDigest(std::string_view etag) {
  std::string_view v = trimSpace(etag);
  if (v.starts_with("W/")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace cv
