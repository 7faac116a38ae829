/*
 * Converts times to and from RFC 3339 text, and durations to and from texts such as "1m30s". A
 * Time made here is a count of whole seconds since 1970 plus nanoseconds from 0 to 999999999 that
 * count forward, also before 1970. Writing derives the calendar date by integer arithmetic, while
 * parsing lets std::chrono check the date and count the days. Malformed text comes back as an
 * error that quotes the input.
 */
#include "base/time.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace nbx {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// "00" to "99" back to back, so two digits take one copy.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes `value` (below 100) as two digits at `p`; returns the end.
char* putTwoDigits(char* p, std::uint32_t value) {
  std::memcpy(p, &kDigitPairs[2 * value], 2);
  return p + 2;
}

// The fraction of v / 10^precision as ".ddd" without trailing zeros, or ""
// when it is zero; `v` becomes v / 10^precision.
std::string takeFraction(std::uint64_t& v, int precision) {
  // Digits come last first; they are collected reversed and turned once.
  std::string reversed;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    // Zeros are skipped until the first other digit, which drops the trailing ones. With v = 1500
    // and precision 3, two zeros are skipped, 5 is kept and v ends as 1, giving ".5".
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

// Reads exactly `count` digits from `at`; false when the text is too short or another character, a
// sign included, is among them. `value` is meaningful only on true.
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
  // floor rounds down where a cast would round towards zero, so the nanoseconds are not negative:
  // 0.25 s before 1970 is second -1 plus 750000000 ns.
  const auto whole = std::chrono::floor<std::chrono::seconds>(point);
  const auto nanos = std::chrono::duration_cast<nanoseconds>(point - whole).count();
  return Time(whole, static_cast<std::int32_t>(nanos));
}

double Time::secondsSince(const Time& earlier) const {
  // Seconds are subtracted as integers, since a 64-bit nanosecond count holds only about 292
  // years. The nanosecond part may be negative: 2.25 - 1.5 is 1 - 0.25.
  return static_cast<double>((seconds_ - earlier.seconds_).count()) +
         static_cast<double>(nanos_ - earlier.nanos_) / kNanosPerSecond;
}

void appendRFC3339(std::string& out, const Time& time) {
  // Made in a small buffer two digits at a time and copied once: record
  // files carry hundreds of thousands of these.
  const std::int64_t total = time.seconds().time_since_epoch().count();
  std::int64_t days = total / 86400;
  std::int64_t secondOfDay = total % 86400;
  // Division rounds towards zero, so times before 1970 can leave a negative rest. A total of -1
  // gives day 0 and rest -1, corrected to day -1 and second 86399, which is 1969-12-31T23:59:59.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  // Within a 400-year era every quantity is small and not negative.
  const std::int64_t shifted = days + 719468;
  // Days now count from 0000-03-01, so a leap day is the last day of its year. An era is 400
  // years, or 146097 days; subtracting 146096 first makes the division round down for negative
  // values, so that -1 falls in era -1.
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const auto dayOfEra = static_cast<std::uint32_t>(shifted - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the era's final day:
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const std::uint32_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::uint32_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // From March on, month lengths repeat every five months, 153 days in all. 1970-01-01 has
  // dayOfYear 306, so monthIndex is 1532 / 153 = 10, day is 306 - 306 + 1 = 1 and month is 10 - 9
  // = 1.
  const std::uint32_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::uint32_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const std::uint32_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  // January and February belong to the March-based year that began in the calendar year before,
  // hence the 1.
  const std::int64_t year = era * 400 + yearOfEra + (month <= 2 ? 1 : 0);
  // The form has four year digits; years outside 0-9999 keep their last four.
  const auto fourDigitYear = static_cast<std::uint32_t>((year % 10000 + 10000) % 10000);
  const auto daySeconds = static_cast<std::uint32_t>(secondOfDay);

  // The longest form, with nine fraction digits, takes 30 characters.
  char buffer[32];
  char* p = buffer;
  p = putTwoDigits(p, fourDigitYear / 100);
  p = putTwoDigits(p, fourDigitYear % 100);
  *p++ = '-';
  p = putTwoDigits(p, month);
  *p++ = '-';
  p = putTwoDigits(p, day);
  *p++ = 'T';
  p = putTwoDigits(p, daySeconds / 3600);
  *p++ = ':';
  p = putTwoDigits(p, daySeconds / 60 % 60);
  *p++ = ':';
  p = putTwoDigits(p, daySeconds % 60);
  if (const auto nanos = static_cast<std::uint32_t>(time.nanos()); nanos != 0) {
    *p++ = '.';
    *p++ = static_cast<char>('0' + nanos / 100'000'000);
    // Nine digits are one single and four pairs: 123456789 is written as 1, 23, 45, 67, 89.
    const std::uint32_t belowTenth = nanos % 100'000'000;
    p = putTwoDigits(p, belowTenth / 1'000'000);
    p = putTwoDigits(p, belowTenth / 10'000 % 100);
    p = putTwoDigits(p, belowTenth / 100 % 100);
    p = putTwoDigits(p, belowTenth % 100);
    while (p[-1] == '0') {  // a digit is not zero, so this stops before the '.'
      --p;
    }
  }
  *p++ = 'Z';
  out.append(buffer, static_cast<std::size_t>(p - buffer));
}

std::string formatRFC3339(const Time& time) {
  std::string out;
  appendRFC3339(out, time);
  return out;
}

Result<Time> parseRFC3339(std::string_view text) {
  const Error bad = errorf("parsing time {}: not an RFC 3339 time", fmt::format("\"{}\"", text));
  int year, month, day, hour, minute, second;
  // The size test must come before the first text[4]: it covers the fixed positions read below. 20
  // is the 19 characters up to the seconds plus at least a "Z".
  if (!readDigits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return fail(bad);
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month(month),
                                         std::chrono::day(day)};
  // ok() refuses dates such as February 30. A second of 60 is refused too, so leap seconds do not
  // parse.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return fail(bad);
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      // Digits after the ninth are accepted but dropped, so the fraction is cut, not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (text[at] - '0');
      }
    }
    if (digits == 0) {
      return fail(bad);
    }
    // Scales a short fraction to nanoseconds: ".123" gives 123, then six more steps make it
    // 123000000.
    for (; digits < 9; ++digits) {
      nanos *= 10;
    }
  }
  std::chrono::seconds offset{0};
  const std::string_view zone = text.substr(at);
  if (zone != "Z") {
    int offsetHours, offsetMinutes;
    // An absent zone leaves `zone` empty and fails the size test, as does text after a "Z".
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
  const Time::Seconds utc = local - offset;
  // The text form has four year digits: a zone offset that moves the time
  // out of years 0 to 9999 could not be written back as it was read.
  constexpr Time::Seconds kFirst = sys_days{std::chrono::year{0} / 1 / 1};
  constexpr Time::Seconds kPastLast = sys_days{std::chrono::year{10000} / 1 / 1};
  // The upper bound is the first second of year 10000 and is excluded, so the last second of 9999
  // passes with any fraction.
  if (utc < kFirst || utc >= kPastLast) {
    return fail(errorf("parsing time \"{}\": year outside of range [0,9999]", text));
  }
  return Time(utc, static_cast<std::int32_t>(nanos));
}

std::string formatDuration(nanoseconds duration) {
  const bool negative = duration.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(duration.count());
  if (negative) {
    // Negates in unsigned arithmetic, because the most negative 64-bit count has no positive
    // counterpart.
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
    // Must run before `u` is formatted: it leaves the whole units in `u`. 1500 ns becomes 1 and
    // ".5", hence "1.5µs".
    const std::string fraction = takeFraction(u, precision);
    return fmt::format("{}{}{}{}", out, u, fraction, unit);
  }
  const std::string fraction = takeFraction(u, 9);
  const std::uint64_t hours = u / 3600;
  const std::uint64_t minutes = u / 60 % 60;
  if (hours > 0) {
    out += fmt::format("{}h", hours);
  }
  // Once hours are written the minutes follow even when zero, as in "2h0m0s".
  if (hours > 0 || minutes > 0) {
    out += fmt::format("{}m", minutes);
  }
  return out + fmt::format("{}{}s", u % 60, fraction);
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const auto invalid = [&] { return fail(errorf("time: invalid duration \"{}\"", text)); };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (rest == "0") {
    return std::chrono::nanoseconds::zero();
  }
  if (rest.empty()) {
    return invalid();
  }
  struct Unit {
    std::string_view name;
    double nanoseconds;
  };
  // Longer names first, so "ms" is not read as "m".
  constexpr Unit kUnits[] = {{"ns", 1},  {"us", 1e3}, {"µs", 1e3},  {"ms", 1e6},
                             {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  while (!rest.empty()) {
    const std::size_t digits = rest.find_first_not_of("0123456789.");
    // 0 means that no number stands here, npos that no unit follows it.
    if (digits == 0 || digits == std::string_view::npos) {
      return invalid();
    }
    const std::string number(rest.substr(0, digits));
    if (std::ranges::count(number, '.') > 1 || number == ".") {
      return invalid();
    }
    rest.remove_prefix(digits);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      // Keeps the longest name that matches: "ms" fits both "m" and "ms", and "ms" wins wherever
      // it stands in the table.
      if (rest.starts_with(candidate.name) &&
          (unit == nullptr || candidate.name.size() > unit->name.size())) {
        unit = &candidate;
      }
    }
    if (unit == nullptr) {
      return invalid();
    }
    rest.remove_prefix(unit->name.size());
    // Parts add up, in any order of units: "1h30m" is 3.6e12 + 1.8e12 = 5.4e12 ns.
    total += std::stod(number) * unit->nanoseconds;
  }
  // Checked before the cast, since converting a double beyond the 64-bit range is undefined; the
  // limit lies just below that range's end, about 9.22e18.
  if (total > 9.2e18) {
    return invalid();
  }
  const auto value = std::chrono::nanoseconds(static_cast<std::int64_t>(total));
  return negative ? -value : value;
}

}  // namespace nbx
