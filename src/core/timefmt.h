// RFC 3339 times in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace cv {

// A point in time with nanosecond precision; the zero value is
// 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;

  static Time now();
  static Time fromSystem(std::chrono::system_clock::time_point tp);
  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  // The same moment on the system clock, or nullopt outside the clock's
  // range (about 1678 to 2262).
  std::optional<std::chrono::system_clock::time_point> toSystem() const;
  auto operator<=>(const Time&) const = default;
};

// A time whose UTC year lies outside 0000-9999 has no RFC 3339 form: the
// formatters fail with "year outside of range [0,9999]" and the parser refuses
// a text whose offset moves it there.
//
// "2006-01-02T15:04:05.999999999Z": up to nine fractional digits, trailing
// zeros dropped (no fraction at all for whole seconds).
Result<std::string> formatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z".
Result<std::string> formatRFC3339(const Time& t);
// Parses RFC 3339 with an optional fraction and a Z or ±hh:mm offset.
Result<Time> parseRFC3339(std::string_view s);

// A UTC calendar date and clock time (month 1-12) as a point of the system
// clock; nullopt for a date that does not exist. Dates beyond the clock's
// range saturate at its ends, so a far date stays far instead of wrapping.
std::optional<std::chrono::system_clock::time_point> systemTimeFromUTC(int64_t year, unsigned month, unsigned day,
                                                                       int hour, int minute, int second);
// `to - from` without overflow: saturates at the duration's limits.
std::chrono::system_clock::duration saturatingDifference(std::chrono::system_clock::time_point to,
                                                         std::chrono::system_clock::time_point from);

}  // namespace cv

namespace cv::json {
template <>
struct Codec<cv::Time> {
  // A time without an RFC 3339 form (never one that was read or taken from
  // the clock) is written as null.
  static void encode(Writer& w, const cv::Time& t);
  static Status decode(const Value& j, cv::Time& out, const DecodeOptions&, const std::string& path);
  static bool empty(const cv::Time&) { return false; }
};
}  // namespace cv::json
