/*
 * Converts between Time, RFC 3339 text, calendar fields and the system clock. Values built here
 * hold whole seconds rounded toward the past plus nanoseconds counted forward, so moments before
 * 1970 have negative seconds but no negative fraction. The formatters and the parser share one
 * pair of bounds, and the parser subtracts the offset, so its result is UTC. The JSON codec goes
 * through the same formatter and parser.
 */
#include "core/timefmt.h"

#include <charconv>

namespace cv {

namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (years -32767 to
// 32767, the calendar's range).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // The date must be checked beforehand, as both callers do: sys_days does not refuse a day past
  // the end of its month but counts on into the next.
  return sys_days(year(static_cast<int>(y)) / month(m) / day(d)).time_since_epoch().count();
}

// Plain division rounds toward zero, which is wrong before 1970: -1 / 86400 is 0 with remainder
// -1, and the correction makes it day -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kFirstFormattable = -62167219200;
constexpr int64_t kLastFormattable = 253402300799;

// Stops at the whole seconds and adds no suffix, so that a caller can put a fraction before the
// "Z".
Result<std::string> formatBase(const Time& t) {
  if (t.unixSeconds < kFirstFormattable || t.unixSeconds > kLastFormattable) {
    return fail("year outside of range [0,9999]");
  }
  // Flooring keeps `secs` within 0 to 86399 for negative times as well: -1 gives day -1 and second
  // 86399, which is 1969-12-31T23:59:59.
  int64_t days = floorDiv(t.unixSeconds, 86400);
  int64_t secs = t.unixSeconds - days * 86400;
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), secs / 3600,
                     (secs / 60) % 60, secs % 60);
}

// Reads exactly n digits and checks the bounds itself, so it may be called with a position past
// the end. `out` is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::now() { return fromSystem(std::chrono::system_clock::now()); }

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  // One nanosecond before 1970 becomes second -1 with 999999999 nanos. Keeping nanos non-negative
  // lets the member-by-member comparison of Time follow the order of time.
  t.unixSeconds = floorDiv(ns, 1'000'000'000);
  t.nanos = static_cast<int32_t>(ns - t.unixSeconds * 1'000'000'000);
  return t;
}

std::optional<std::chrono::system_clock::time_point> Time::toSystem() const {
  using Duration = std::chrono::system_clock::duration;
  using Ticks = Duration::rep;
  // A second must be a whole number of ticks and a tick a whole number of nanoseconds, or the
  // divisions below would not be exact. With ticks of 100 ns, nanos are divided by 100 and the
  // finer digits are lost.
  static_assert(Duration::period::num == 1 && 1'000'000'000 % Duration::period::den == 0);
  constexpr Ticks perSecond = Duration::period::den;
  Ticks ticks = 0;
  // The builtins report an overflow instead of wrapping: with 64-bit nanosecond ticks, 9223372037
  // seconds is already too much.
  if (__builtin_mul_overflow(unixSeconds, perSecond, &ticks) ||
      __builtin_add_overflow(ticks, nanos / (1'000'000'000 / perSecond), &ticks)) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(Duration(ticks));
}

Result<std::string> formatRFC3339(const Time& t) {
  auto s = formatBase(t);
  if (!s) return s;
  return *s + "Z";
}

Result<std::string> formatRFC3339Nano(const Time& t) {
  auto base = formatBase(t);
  if (!base) return base;
  std::string s = std::move(*base);
  if (t.nanos != 0) {
    // Padding to nine digits gives each digit its place before the zeros are dropped: 5000000
    // becomes "005000000" and then "005".
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  s += 'Z';
  return s;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return failf("parsing time \"{}\": not an RFC 3339 time", s); };
  int y, mo, d, h, mi, se;
  // The order matters: the size is tested before any separator is read by index. The shortest
  // valid text, a whole second with "Z", has 20 bytes.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  using std::chrono::year_month_day;
  // ok() knows the month lengths and leap years, so 2023-02-29 fails. A leap second written as :60
  // is refused too.
  if (!year_month_day(std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)).ok() || h > 23 || mi > 59 ||
      se > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".25" adds 2 * 100000000 and 5 * 10000000, giving 250000000. Digits after the ninth are
      // read but not counted, so the value is cut, not rounded.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  // The zone is mandatory; a time without one is refused rather than taken as UTC.
  if (pos >= s.size()) return bad();
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // The sign is read here, before `pos` moves past it. 12:00+02:00 has an offset of 7200, which
    // is subtracted below and gives 10:00 UTC.
    offset = (int64_t{oh} * 3600 + int64_t{om} * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  t.unixSeconds = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + int64_t{h} * 3600 +
                  int64_t{mi} * 60 + se - offset;
  t.nanos = static_cast<int32_t>(nanos);
  // An offset can push a valid date over the edge: 0000-01-01T00:00:00+00:01 is one minute too
  // early. Refusing it means that a parsed time can always be formatted again.
  if (t.unixSeconds < kFirstFormattable || t.unixSeconds > kLastFormattable) {
    return failf("parsing time \"{}\": year outside of range [0,9999]", s);
  }
  return t;
}

std::optional<std::chrono::system_clock::time_point> systemTimeFromUTC(int64_t year, unsigned month, unsigned day,
                                                                       int hour, int minute, int second) {
  using namespace std::chrono;
  // The calendar's own range; the day count below cannot overflow in it.
  if (year < -32767 || year > 32767) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59) {
    return std::nullopt;
  }
  if (!year_month_day(std::chrono::year(static_cast<int>(year)), std::chrono::month(month), std::chrono::day(day))
           .ok()) {
    return std::nullopt;
  }
  Time t;
  t.unixSeconds = daysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  if (auto tp = t.toSystem()) return tp;
  // toSystem() fails only by overflow, so the sign tells which end was passed: with nanosecond
  // ticks the year 3000 gives max() and the year 1000 gives min().
  return t.unixSeconds < 0 ? system_clock::time_point::min() : system_clock::time_point::max();
}

std::chrono::system_clock::duration saturatingDifference(std::chrono::system_clock::time_point to,
                                                         std::chrono::system_clock::time_point from) {
  using Duration = std::chrono::system_clock::duration;
  Duration::rep out = 0;
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &out)) {
    // The true difference does not fit, but comparing the two points still tells its sign.
    return to > from ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

}  // namespace cv

namespace cv::json {
void Codec<cv::Time>::encode(Writer& w, const cv::Time& t) {
  auto s = cv::formatRFC3339Nano(t);
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

Status Codec<cv::Time>::decode(const Value& j, cv::Time& out, const DecodeOptions&, const std::string& path) {
  // Null leaves `out` as the caller set it and counts as success.
  if (j.is_null()) return {};
  if (!j.is_string()) return fail(typeError(j, "time string", path));
  auto t = parseRFC3339(j.get_ref<const std::string&>());
  if (!t) return fail(t.error());
  out = *t;
  return {};
}
}  // namespace cv::json
