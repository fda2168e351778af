// RFC 3339 times in UTC.
#pragma once

#include <chrono>
#include <cstdint>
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
  std::chrono::system_clock::time_point toSystem() const;
  auto operator<=>(const Time&) const = default;
};

// "2006-01-02T15:04:05.999999999Z": up to nine fractional digits, trailing
// zeros dropped (no fraction at all for whole seconds).
std::string formatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z".
std::string formatRFC3339(const Time& t);
// Parses RFC 3339 with an optional fraction and a Z or ±hh:mm offset.
Result<Time> parseRFC3339(std::string_view s);

}  // namespace cv

namespace cv::json {
template <>
struct Codec<cv::Time> {
  static void encode(Writer& w, const cv::Time& t) { w.string(cv::formatRFC3339Nano(t)); }
  static Status decode(const Value& j, cv::Time& out, const DecodeOptions&, const std::string& path);
  static bool empty(const cv::Time&) { return false; }
};
}  // namespace cv::json
