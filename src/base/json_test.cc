/*
 * Pins the exact text that encode and Writer produce, and the values and error texts that decode
 * returns. Each record lists its members once in jsonFields(), and that one list serves both
 * writing and reading. filledSample() builds the populated record that the order test and the
 * streaming test share. The tables of cases run under SCOPED_TRACE, so a failure names its row.
 * Expected texts are compared byte for byte, so a change in spacing, member order or escape form
 * fails here.
 */
#include "base/json.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace nbx::json {
namespace {

// The smallest record, held by Sample as an optional so that a missing object and a nested one can
// both be tested.
struct Inner {
  std::string name;
  static constexpr auto jsonFields() { return std::tuple{field("name", &Inner::name)}; }
};

// Holds pairs of members of the same type that differ in their Emit rule, so one encoded record
// shows what the rule changes.
struct Sample {
  std::string text;
  std::int64_t count = 0;
  std::uint64_t bytes = 0;
  double ratio = 0;
  bool flag = false;
  Time at;
  std::vector<std::string> list;
  std::vector<std::string> brackets;
  std::vector<std::string> omittedList;
  std::string omittedText;
  std::int64_t omittedCount = 0;
  bool omittedFlag = false;
  std::map<std::string, int> table;
  std::optional<Inner> inner;
  RawJson any;

  static constexpr auto jsonFields() {
    using S = Sample;
    // The tuple's order is the order of the output. For an empty vector the three rules differ: no
    // rule writes null, EmptyList writes [], and OmitEmpty leaves the member out, key included.
    return std::tuple{field("text", &S::text),
                      field("count", &S::count),
                      field("bytes", &S::bytes),
                      field("ratio", &S::ratio),
                      field("flag", &S::flag),
                      field("at", &S::at),
                      field("list", &S::list),
                      field("brackets", &S::brackets, Emit::EmptyList),
                      field("omittedList", &S::omittedList, Emit::OmitEmpty),
                      field("omittedText", &S::omittedText, Emit::OmitEmpty),
                      field("omittedCount", &S::omittedCount, Emit::OmitEmpty),
                      field("omittedFlag", &S::omittedFlag, Emit::OmitEmpty),
                      field("table", &S::table),
                      field("inner", &S::inner, Emit::OmitEmpty),
                      field("any", &S::any, Emit::OmitEmpty)};
  }
};

TEST(JsonWriterTest, ZeroRecordShowsNullListsZeroTimeAndOmitsEmptyMembers) {
  // The zero Time is the first second of year 1, not of 1970. An empty map writes {} even without
  // a rule, unlike an empty vector.
  EXPECT_EQ(encode(Sample{}),
            R"({"text":"","count":0,"bytes":0,"ratio":0,"flag":false,)"
            R"("at":"0001-01-01T00:00:00Z","list":null,"brackets":[],"table":{}})");
}

// Leaves brackets, omittedList, omittedCount and omittedFlag at their zero values, so the filled
// text still shows [] and the omissions next to real values.
Sample filledSample() {
  Sample s;
  s.text = "a";
  s.count = -3;
  // 18446744073709551615 fits neither a signed 64-bit integer nor a double exactly, so a detour
  // through either would change the digits.
  s.bytes = std::numeric_limits<std::uint64_t>::max();
  s.ratio = 0.25;
  s.flag = true;
  // The second argument is nanoseconds within the second: 500'000'000 is half a second and comes
  // out as ".5".
  s.at = Time(std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(8),
              500'000'000);
  s.list = {"x"};
  s.omittedText = "kept";
  // Listed out of order on purpose. The output goes by byte value, so "B" (0x42) stands before "a"
  // (0x61) and "b" (0x62).
  s.table = {{"b", 2}, {"B", 1}, {"a", 0}};
  s.inner = Inner{"in"};
  // Comes out as {"a":[true,null,1.5],"z":1}: keys sorted and 1.50 shortened, so raw text is
  // normalised and not copied through.
  s.any = RawJson{R"({"z":1,"a":[true,null,1.50]})"};
  return s;
}

TEST(JsonWriterTest, FilledRecordKeepsDeclaredOrderAndSortsMapKeys) {
  EXPECT_EQ(
      encode(filledSample()),
      R"({"text":"a","count":-3,"bytes":18446744073709551615,"ratio":0.25,"flag":true,)"
      R"("at":"2026-12-15T08:00:00.5Z","list":["x"],"brackets":[],"omittedText":"kept",)"
      R"("table":{"B":1,"a":0,"b":2},"inner":{"name":"in"},"any":{"a":[true,null,1.5],"z":1}})");
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string_view name, input, want;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string_view("\x01\x1f\b\f\0", 5),
       R"("\u0001\u001f\u0008\u000c\u0000")"},
      {"html", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"invalid utf-8", "a\xff\xc3", R"("a\ufffd\ufffd")"},
      {"unicode kept", "上下文 é", "\"上下文 é\""},
      {"delete kept", "\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the string from a view keeps the embedded NUL, since the view carries the length.
    EXPECT_EQ(encode(std::string(c.input)), c.want);
  }
}

TEST(JsonWriterTest, FindsEveryEscapeWhereverItFallsInTheTextItScans) {
  // Plain text is passed over eight bytes at a time, so each character is put
  // at every place of a text of two words and more: in either word or in the
  // tail. The ASCII filler holds the neighbours of the escaped characters, by
  // value and by bit, which must pass as they are.
  struct Filler {
    std::string_view text;
    std::size_t step;  // bytes per character
  };
  const Filler fillers[] = {{" !#$%'*.:;=?[]^|~", 1}, {"上下文上下文", 3}};
  struct Case {
    std::string_view name, inserted, want;
  };
  const Case cases[] = {
      {"quote", "\"", R"(\")"},
      {"backslash", "\\", R"(\\)"},
      {"less than", "<", R"(\u003c)"},
      {"greater than", ">", R"(\u003e)"},
      {"ampersand", "&", R"(\u0026)"},
      {"line feed", "\n", R"(\n)"},
      {"nul", std::string_view("\0", 1), R"(\u0000)"},
      {"unit separator", "\x1f", R"(\u001f)"},
      {"invalid byte", "\xff", R"(\ufffd)"},
      {"cut three-byte sequence", "\xe4\xb8", R"(\ufffd\ufffd)"},
      {"line separator", "\u2028", R"(\u2028)"},
      {"delete, kept", "\x7f", "\x7f"},
      {"two bytes, kept", "é", "é"},
      {"three bytes, kept", "文", "文"},
      {"four bytes, kept", "😀", "😀"},
  };
  for (const Filler& filler : fillers) {
    for (const Case& c : cases) {
      // The bound is inclusive so that the character also lands after the last filler byte: 18
      // places in the ASCII text, 7 in the other.
      for (std::size_t at = 0; at <= filler.text.size(); at += filler.step) {
        SCOPED_TRACE(fmt::format("{} at byte {} of \"{}\"", c.name, at, filler.text));
        const std::string before(filler.text.substr(0, at));
        const std::string after(filler.text.substr(at));
        EXPECT_EQ(encode(before + std::string(c.inserted) + after),
                  "\"" + before + std::string(c.want) + after + "\"");
      }
    }
  }
}

TEST(JsonWriterTest, TimesCarryTheFractionWithoutTrailingZeros) {
  using namespace std::chrono;
  const sys_seconds leapDay = sys_days{year{2024} / 2 / 29};
  struct Case {
    sys_seconds seconds;
    std::int32_t nanos;
    std::string_view want;
  };
  // The fraction is nine digits with the zeros at the end cut: 20'000'000 ns is 020000000 and
  // prints as .02, while zero nanoseconds print no point at all. 1900 was no leap year, so its 1
  // March checks the century rule of the calendar.
  const Case cases[] = {
      {leapDay, 0, "2024-02-29T00:00:00Z"},
      {leapDay + 23h + 59min + 59s, 123'456'789, "2024-02-29T23:59:59.123456789Z"},
      // One significant digit at each of the nine places.
      {leapDay, 100'000'000, "2024-02-29T00:00:00.1Z"},
      {leapDay, 20'000'000, "2024-02-29T00:00:00.02Z"},
      {leapDay, 3'000'000, "2024-02-29T00:00:00.003Z"},
      {leapDay, 400'000, "2024-02-29T00:00:00.0004Z"},
      {leapDay, 50'000, "2024-02-29T00:00:00.00005Z"},
      {leapDay, 6'000, "2024-02-29T00:00:00.000006Z"},
      {leapDay, 700, "2024-02-29T00:00:00.0000007Z"},
      {leapDay, 80, "2024-02-29T00:00:00.00000008Z"},
      {leapDay, 9, "2024-02-29T00:00:00.000000009Z"},
      {leapDay, 900'000'001, "2024-02-29T00:00:00.900000001Z"},
      // Before 1970 the second count is negative.
      {sys_days{year{1969} / 12 / 31} + 12h + 34min + 56s, 0, "1969-12-31T12:34:56Z"},
      {sys_days{year{1900} / 3 / 1}, 0, "1900-03-01T00:00:00Z"},
      {sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s, 999'999'999,
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encode(Time(c.seconds, c.nanos)), "\"" + std::string(c.want) + "\"");
  }
}

TEST(JsonWriterTest, NumberForms) {
  struct Case {
    double input;
    std::string_view want;
  };
  // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
  // range; the rows on both sides of each limit pin it. The exponent carries its sign but no
  // padding zero, as in 1e-7. One third prints the shortest digits that read back as the same
  // double.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456.789, "123456.789"},
      {1.0 / 3, "0.3333333333333333"},
      {-1e300, "-1e+300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encode(c.input), c.want);
  }
}

TEST(JsonWriterTest, IndentsTwoSpacesAndKeepsEmptyContainersShort) {
  Sample s;
  s.list = {"x", "y"};
  s.table = {{"k", 1}};
  // The second argument is the number of spaces for each level. The indented form puts a space
  // after the colon, which the compact form does not. Omitted members leave no blank line behind.
  EXPECT_EQ(encode(s, 2), R"({
  "text": "",
  "count": 0,
  "bytes": 0,
  "ratio": 0,
  "flag": false,
  "at": "0001-01-01T00:00:00Z",
  "list": [
    "x",
    "y"
  ],
  "brackets": [],
  "table": {
    "k": 1
  }
})");
}

TEST(JsonWriterTest, IndentsNestingDeeperThanTheUsualDepths) {
  // 40 levels of two spaces pass the depths one copied constant serves.
  constexpr int kDepth = 40;
  Writer w(2);
  std::string want;
  // Every array but the outermost is an element of the one around it, so it starts a new line at
  // two spaces per level: the bracket at depth 39 follows 78 spaces.
  for (int depth = 0; depth < kDepth; ++depth) {
    w.beginArray();
    want += depth == 0 ? "[" : "\n" + std::string(2 * depth, ' ') + "[";
  }
  w.string("x");
  want += "\n" + std::string(2 * kDepth, ' ') + "\"x\"";
  // Closes from the inside out, each bracket at the indent of its opening one.
  for (int depth = kDepth - 1; depth >= 0; --depth) {
    w.endArray();
    want += "\n" + std::string(2 * depth, ' ') + "]";
  }
  // With no callback given, the writer keeps the whole text, and text() returns it.
  EXPECT_EQ(w.text(), want);
}

TEST(JsonWriterTest, StreamingWriterHandsOverTheWholeTextInPieces) {
  const Sample s = filledSample();
  // Both forms are run because indenting adds line feeds and spaces that must survive a hand-over
  // too.
  for (const int indent : {0, 2}) {
    SCOPED_TRACE(indent);
    std::vector<std::string> pieces;
    // A small threshold makes every kind of token cross a hand-over.
    Writer w(
        indent, [&](std::string_view piece) { pieces.emplace_back(piece); }, /*spillBytes=*/8);
    write(w, s);
    // Must come before the pieces are joined: text still below the threshold is handed over here.
    w.finish();
    std::string joined;
    for (const std::string& piece : pieces) {
      joined += piece;
    }
    EXPECT_EQ(joined, encode(s, indent));
    // Guards the test itself: a writer that handed over everything in one piece would pass the
    // comparison above without crossing any boundary.
    EXPECT_GT(pieces.size(), 10u);
    EXPECT_TRUE(w.text().empty());
  }
}

TEST(JsonReaderTest, StrictRejectsUnknownMembersLenientIgnoresThem) {
  // The unknown member follows a known one, so the lenient read can show that what was read before
  // it is kept.
  const std::string_view text = R"({"text":"a","extra":1})";
  const Result<Sample> strict = decode<Sample>(text, Members::Strict);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().text, R"(json: unknown field "extra")");
  const Result<Sample> lenient = decode<Sample>(text, Members::Lenient);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().text;
  EXPECT_EQ(lenient->text, "a");
}

TEST(JsonReaderTest, ReadsEveryKindAndLeavesZeroForNull) {
  // Strict refuses unknown members, not missing ones: brackets and the omitted members are absent
  // here, and the read succeeds.
  const Result<Sample> s = decode<Sample>(
      R"({"text":null,"count":8,"bytes":18446744073709551615,"ratio":1e3,"flag":true,)"
      R"("at":"2026-12-15T09:30:00.25+01:00","list":["a","b"],"table":{"k":2},)"
      R"("inner":{"name":"n"},"any":{"b":[1, 2.0]}})",
      Members::Strict);
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_EQ(s->text, "");
  EXPECT_EQ(s->count, 8);
  EXPECT_EQ(s->bytes, std::numeric_limits<std::uint64_t>::max());
  // An exponent is fine for a double, while the same 1e3 is refused for an integer in the test
  // below.
  EXPECT_EQ(s->ratio, 1000);
  EXPECT_TRUE(s->flag);
  // 09:30 at an offset of +01:00 is 08:30 in UTC, the form in which the time is written back.
  EXPECT_EQ(formatRFC3339(s->at), "2026-12-15T08:30:00.25Z");
  EXPECT_EQ(s->list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->table.at("k"), 2);
  ASSERT_TRUE(s->inner.has_value());
  EXPECT_EQ(s->inner->name, "n");
  EXPECT_EQ(encode(s->any), R"({"b":[1,2]})");
}

TEST(JsonReaderTest, RejectsWrongTypesAndNonIntegralIntegers) {
  struct Case {
    std::string_view text, wantError;
  };
  // A number with a fraction or exponent is refused for an integer even when its value is whole,
  // as with 8.0. The message shows the number as parsed, so 1e3 reads 1000.0. 9223372036854775808
  // is one more than the signed 64-bit maximum. The last row fails at the top level, so its
  // message names no member.
  const Case cases[] = {
      {R"({"count":8.5})",
       R"(json: cannot unmarshal number 8.5 into member "count" of type integer)"},
      {R"({"count":8.0})",
       R"(json: cannot unmarshal number 8.0 into member "count" of type integer)"},
      {R"({"count":1e3})",
       R"(json: cannot unmarshal number 1000.0 into member "count" of type integer)"},
      {R"({"count":"8"})", R"(json: cannot unmarshal string into member "count" of type integer)"},
      {R"({"count":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into member "count" of type integer)"},
      {R"({"bytes":-1})",
       R"(json: cannot unmarshal number -1 into member "bytes" of type unsigned integer)"},
      {R"({"list":"a"})", R"(json: cannot unmarshal string into member "list" of type array)"},
      {R"({"flag":1})", R"(json: cannot unmarshal number 1 into member "flag" of type boolean)"},
      {R"([1])", R"(json: cannot unmarshal array into a value of type object)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Lenient applies to unknown members alone; a wrong type fails here as well.
    const Result<Sample> s = decode<Sample>(c.text, Members::Lenient);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text, c.wantError);
  }
}

// Values written flat among the members of the structs that hold them.
struct Span {
  std::int64_t from = 0;
  std::int64_t to = 0;
  static constexpr auto jsonFields() {
    return std::tuple{field("from", &Span::from), field("to", &Span::to)};
  }
};
struct Size {
  std::int64_t width = 0;
  static constexpr auto jsonFields() { return std::tuple{field("width", &Size::width)}; }
};
struct Flat {
  std::string before;
  Span span;
  std::string after;
  Size size;
  static constexpr auto jsonFields() {
    // flatten() takes no name, because only the inner members' names appear in the text. They
    // stand where the flatten() entry stands in the tuple.
    return std::tuple{field("before", &Flat::before), flatten(&Flat::span, Emit::OmitEmpty),
                      field("after", &Flat::after), flatten(&Flat::size)};
  }
};

TEST(JsonFlattenTest, MembersStandInTheEnclosingObjectEachWithTheFlattenedRule) {
  // OmitEmpty is applied to each member of span by itself: from is 0 and drops out, to is 2 and
  // stays. size has no rule, so its zero width is written.
  EXPECT_EQ(encode(Flat{.before = "b", .span = {.to = 2}, .after = "a"}),
            R"({"before":"b","to":2,"after":"a","width":0})");
  // The members come in another order than declared, with those of span apart from each other, and
  // still reach the right struct.
  const Result<Flat> read =
      decode<Flat>(R"({"width":3,"to":9,"before":"b","from":4})", Members::Strict);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->span.from, 4);
  EXPECT_EQ(read->span.to, 9);
  EXPECT_EQ(read->size.width, 3);
  EXPECT_EQ(read->before, "b");
  EXPECT_FALSE(decode<Flat>(R"({"to":"x"})", Members::Strict).has_value());
  // The flattened member itself is no member of the object.
  EXPECT_FALSE(decode<Flat>(R"({"span":{}})", Members::Strict).has_value());
}

TEST(JsonReaderTest, ReadsOnlyTheFirstValueUnlessTheWholeTextIsAsked) {
  // By default reading stops after the closing brace, so what follows is not looked at.
  EXPECT_TRUE(decode<Sample>(R"({"count":1} trailing garbage)", Members::Strict).has_value());
  EXPECT_FALSE(
      decode<Sample>(R"({"count":1} trailing)", Members::Strict, Extent::WholeText).has_value());
  // Empty text is an error, not a zero record as null might suggest.
  const Result<Sample> empty = decode<Sample>("", Members::Strict);
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().text.find("unexpected end of input"), std::string::npos)
      << empty.error().text;
  // An unclosed object fails even where only the first value is read.
  EXPECT_FALSE(decode<Sample>(R"({"count":1)", Members::Strict).has_value());
}

}  // namespace
}  // namespace nbx::json
