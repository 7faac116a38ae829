/*
 * Checks text helpers and time conversions, mostly with tables of inputs and expected results.
 * SCOPED_TRACE names the row in a failure message, since the rows of a table share one assertion
 * line.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace nbx {
namespace {

TEST(TextTest, TrimSpaceRemovesUnicodeBlanksOnly) {
  struct Case {
    std::string_view input, want;
  };
  // Covers blanks of one, two and three bytes, and bytes that are not valid UTF-8: these stop the
  // trimming on their side, while a blank behind them still goes.
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\u3000\u00a0x\u2003\u0085", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\xff ", "\xff"},
      {" \xe3\x80", "\xe3\x80"},  // a cut sequence is not a blank
      {"", ""},
      {" \r\n ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trimSpace(c.input), c.want);
  }
}

TEST(TextTest, CodePointCountCountsCharactersNotBytes) {
  EXPECT_EQ(codePointCount("abc"), 3u);
  // Nine bytes, three for each character.
  EXPECT_EQ(codePointCount("上下文"), 3u);
  EXPECT_EQ(codePointCount("a\xff"), 2u);
}

TEST(TextTest, QuoteEscapesLikeStrconvQuote) {
  struct Case {
    std::string_view input, want;
  };
  // The row with a NUL gives its length, because a string_view made from the bare literal would
  // end at the NUL and be empty.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string_view("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xff", R"("\xff")"},
      {"上下文 é", "\"上下文 é\""},
      {"\u00a0\u2028\ufeff", R"("\u00a0\u2028\ufeff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.input), c.want);
  }
}

TEST(TimeTest, FormatsDurationsLikeGo) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds input;
    std::string_view want;
  };
  // The rows cross each change of unit. 3723500ms is 3600 s + 120 s + 3.5 s, hence 1h2m3.5s, and
  // 2h shows that zero minutes and seconds are still written after hours.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {20min, "20m0s"},
      {-1500ms, "-1.5s"},
      {3723500ms, "1h2m3.5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.input), c.want);
  }
}

TEST(TimeTest, RFC3339RoundTripsAndRejectsMalformedTimes) {
  struct Case {
    std::string_view input, wantUTC;  // empty: rejected
  };
  // An offset is subtracted to get UTC: 00:30 at -02:30 is 03:00. The rejected rows have an
  // impossible date, a blank for the T, no zone, a dot without digits, or a year pushed out of
  // range.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2026-12-15T12:36:44.123456789Z", "2026-12-15T12:36:44.123456789Z"},
      {"2026-12-15T12:36:44.100Z", "2026-12-15T12:36:44.1Z"},
      {"2026-12-15T00:30:00-02:30", "2026-12-15T03:00:00Z"},
      {"2026-02-30T00:00:00Z", ""},
      {"2026-12-15 12:00:00Z", ""},
      {"2026-12-15T12:00:00", ""},
      {"2026-12-15T12:00:00.Z", ""},
      // A zone offset must not move the time out of the years the form can
      // write back.
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00+01:00", ""},
      {"9999-12-31T23:59:59-01:00", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Result<Time> t = parseRFC3339(c.input);
    // The result must be a value exactly when the row expects one; a mismatch ends the test here,
    // before the comparison below.
    ASSERT_EQ(t.has_value(), !c.wantUTC.empty());
    if (t) {
      EXPECT_EQ(formatRFC3339(*t), c.wantUTC);
    }
  }
  EXPECT_TRUE(Time().isZero());
}

TEST(TimeTest, SecondsSinceSpansTheWholeCalendar) {
  const Time now = parseRFC3339("2026-12-15T12:00:00.5Z").value();
  EXPECT_DOUBLE_EQ(now.secondsSince(parseRFC3339("2026-12-15T11:58:30.25Z").value()), 90.25);
  // Both parts change sign: -90 whole seconds and -0.25 from the nanoseconds.
  EXPECT_DOUBLE_EQ(parseRFC3339("2026-12-15T11:58:30.25Z").value().secondsSince(now), -90.25);
  // From the zero time: far beyond what a nanosecond count can hold.
  EXPECT_NEAR(now.secondsSince(Time()), 63'932'932'800.5, 1e-3);
}

}  // namespace
}  // namespace nbx
