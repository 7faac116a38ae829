#include "base/time.h"

#include <fmt/core.h>

namespace nbx {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The fraction of v / 10^precision as ".ddd" without trailing zeros, or ""
// when it is zero; `v` becomes v / 10^precision.
std::string takeFraction(std::uint64_t& v, int precision) {
  // Digits come last first; they are collected reversed and turned once.
  std::string reversed;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    if (!reversed.empty() || digit != '0') {
      reversed.push_back(digit);
    }
    v /= 10;
  }
  if (reversed.empty()) {
    return reversed;
  }
  reversed.push_back('.');
  return std::string(reversed.rbegin(), reversed.rend());
}

bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) {
    return false;
  }
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Time::Time(Seconds seconds, std::int32_t nanos) : seconds_(seconds), nanos_(nanos) {}

Time Time::now() { return fromSystem(std::chrono::system_clock::now()); }

Time Time::fromSystem(std::chrono::system_clock::time_point point) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(point);
  const auto nanos = std::chrono::duration_cast<nanoseconds>(point - whole).count();
  return Time(whole, static_cast<std::int32_t>(nanos));
}

double Time::secondsSince(const Time& earlier) const {
  return static_cast<double>((seconds_ - earlier.seconds_).count()) +
         static_cast<double>(nanos_ - earlier.nanos_) / kNanosPerSecond;
}

void appendRFC3339(std::string& out, const Time& time) {
  // Written digit by digit: record files carry hundreds of thousands of these.
  const std::int64_t total = time.seconds().time_since_epoch().count();
  std::int64_t days = total / 86400;
  std::int64_t secondOfDay = total % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const std::int64_t dayOfEra = shifted - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

  char buffer[32];
  char* p = buffer;
  const auto digits = [&p](std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += width;
  };
  digits(year, 4);
  *p++ = '-';
  digits(month, 2);
  *p++ = '-';
  digits(day, 2);
  *p++ = 'T';
  digits(secondOfDay / 3600, 2);
  *p++ = ':';
  digits(secondOfDay / 60 % 60, 2);
  *p++ = ':';
  digits(secondOfDay % 60, 2);
  if (time.nanos() != 0) {
    *p++ = '.';
    digits(time.nanos(), 9);
    while (p[-1] == '0') {
      --p;
    }
  }
  *p++ = 'Z';
  out.append(buffer, p);
}

std::string formatRFC3339(const Time& time) {
  std::string out;
  appendRFC3339(out, time);
  return out;
}

Result<Time> parseRFC3339(std::string_view text) {
  const Error bad = errorf("parsing time {}: not an RFC 3339 time", fmt::format("\"{}\"", text));
  int year, month, day, hour, minute, second;
  if (!readDigits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return fail(bad);
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month(month),
                                         std::chrono::day(day)};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return fail(bad);
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (digits < 9) {
        nanos = nanos * 10 + (text[at] - '0');
      }
    }
    if (digits == 0) {
      return fail(bad);
    }
    for (; digits < 9; ++digits) {
      nanos *= 10;
    }
  }
  std::chrono::seconds offset{0};
  const std::string_view zone = text.substr(at);
  if (zone != "Z") {
    int offsetHours, offsetMinutes;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        !readDigits(zone, 1, 2, offsetHours) || zone[3] != ':' ||
        !readDigits(zone, 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return fail(bad);
    }
    offset = std::chrono::hours(offsetHours) + std::chrono::minutes(offsetMinutes);
    if (zone[0] == '-') {
      offset = -offset;
    }
  }
  const Time::Seconds local = sys_days{date} + std::chrono::hours(hour) +
                              std::chrono::minutes(minute) + std::chrono::seconds(second);
  return Time(local - offset, static_cast<std::int32_t>(nanos));
}

std::string formatDuration(nanoseconds duration) {
  const bool negative = duration.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(duration.count());
  if (negative) {
    u = ~u + 1;
  }
  if (u == 0) {
    return "0s";
  }
  std::string out = negative ? "-" : "";
  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    int precision = 6;
    std::string_view unit = "ms";
    if (u < 1'000) {
      precision = 0, unit = "ns";
    } else if (u < 1'000'000) {
      precision = 3, unit = "\u00b5s";
    }
    const std::string fraction = takeFraction(u, precision);
    return fmt::format("{}{}{}{}", out, u, fraction, unit);
  }
  const std::string fraction = takeFraction(u, 9);
  const std::uint64_t hours = u / 3600;
  const std::uint64_t minutes = u / 60 % 60;
  if (hours > 0) {
    out += fmt::format("{}h", hours);
  }
  if (hours > 0 || minutes > 0) {
    out += fmt::format("{}m", minutes);
  }
  return out + fmt::format("{}{}s", u % 60, fraction);
}

}  // namespace nbx
