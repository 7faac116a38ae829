// Wall-clock time stamps as the record file and the API carry them: UTC with
// nanoseconds, whose default value is the zero time 0001-01-01T00:00:00Z, and
// Go-style duration texts. Plain values.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nbx {

class Time {
 public:
  using Seconds = std::chrono::sys_seconds;

  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;
  Time(Seconds seconds, std::int32_t nanos);

  static Time now();
  static Time fromSystem(std::chrono::system_clock::time_point point);

  bool isZero() const { return *this == Time(); }
  Seconds seconds() const { return seconds_; }
  std::int32_t nanos() const { return nanos_; }
  // Seconds, with fraction, from `earlier` to this time (negative when
  // `earlier` is later). Exact to the microsecond across the whole calendar,
  // where a nanosecond count would overflow.
  double secondsSince(const Time& earlier) const;

  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  Seconds seconds_{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
  std::int32_t nanos_ = 0;  // 0 .. 999'999'999
};

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped:
// "2026-12-15T12:00:00.5Z", "0001-01-01T00:00:00Z".
std::string formatRFC3339(const Time& time);
void appendRFC3339(std::string& out, const Time& time);

// Reads an RFC 3339 time ("Z" or a numeric offset, optional fraction).
Result<Time> parseRFC3339(std::string_view text);

// Go's duration text: "0s", "1.5s", "1m30s", "2h0m0s", "500ms", "1µs".
std::string formatDuration(std::chrono::nanoseconds duration);

// Reads Go's duration text: a sign, then numbers with units ("30m",
// "1h30m", "1.5s", "500ms"; units ns, us, µs, ms, s, m, h), or "0".
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace nbx
