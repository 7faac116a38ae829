/*
 * Exercises FlagSet with tables of argument lists, each row pairing its input with the values or
 * message expected. parseArgs builds a fresh FlagSet bound to preset variables, so a row that
 * leaves a flag alone shows the preset and no state passes between rows. Boolean flags and the
 * usage text use a FlagSet built inside their own tests.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nbx {
namespace {

struct Parsed {
  FlagSet::ParseResult result;
  std::int64_t port;
  std::string url;
};

Parsed parseArgs(std::vector<std::string> args) {
  // The presets reveal flags that were not set: in the row that begins with "positional", parsing
  // stops there and port stays 8080.
  Parsed p{{}, 8080, "default"};
  FlagSet flags("prog");
  flags.addInt("port", &p.port, "HTTP 端口");
  flags.addString("backend-url", &p.url, "bridge");
  p.result = flags.parse(args);
  return p;
}

TEST(FlagsTest, AcceptsEveryFlagForm) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t port;
    std::string url;
  };
  // "0x10" must read as 16, the "-1" after -port is its value and not another flag, and an empty
  // text after the sign counts as a value, so url becomes "" instead of keeping "default".
  const Case cases[] = {
      {{"-port", "9000"}, 9000, "default"},
      {{"--port=9001"}, 9001, "default"},
      {{"-port=0x10", "--backend-url", "http://h/"}, 16, "http://h/"},
      {{"-port", "-1"}, -1, "default"},
      {{"-backend-url="}, 8080, ""},
      {{"positional", "-port", "1"}, 8080, "default"},
      {{"--", "-port", "1"}, 8080, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Parsed p = parseArgs(c.args);
    EXPECT_EQ(p.result.outcome, FlagSet::Outcome::Parsed) << p.result.message;
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.url, c.url);
  }
}

TEST(FlagsTest, ReportsBadFlagsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  };
  // The twenty-digit number is beyond the int64 maximum of 9223372036854775807, so it must be
  // refused as out of range, with a different message from text that is no number.
  const Case cases[] = {
      {{"-nope"}, FlagSet::Outcome::Invalid, "flag provided but not defined: -nope"},
      {{"-port", "http"},
       FlagSet::Outcome::Invalid,
       "invalid value \"http\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       FlagSet::Outcome::Invalid,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port"}, FlagSet::Outcome::Invalid, "flag needs an argument: -port"},
      {{"---port=1"}, FlagSet::Outcome::Invalid, "bad flag syntax: ---port=1"},
      {{"-h"}, FlagSet::Outcome::HelpRequested, ""},
      {{"--help"}, FlagSet::Outcome::HelpRequested, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Parsed p = parseArgs(c.args);
    EXPECT_EQ(p.result.outcome, c.outcome);
    EXPECT_EQ(p.result.message, c.message);
  }
}

TEST(FlagsTest, BooleanFlagsStandAloneOrTakeAWordAfterTheSign) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> want;  // nullopt: refused
  };
  const Case cases[] = {
      {{"-resume"}, true},
      {{"--resume=false"}, false},
      {{"-resume=0"}, false},
      {{"-resume=T"}, true},
      {{"-resume", "false"}, true},  // a switch never takes the next argument
      {{"-resume=maybe"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The last argument labels the row, since {"-resume"} and {"-resume", "false"} begin alike.
    SCOPED_TRACE(c.args.back());
    bool resume = false;
    FlagSet flags("prog");
    flags.addBool("resume", &resume, "resume");
    const FlagSet::ParseResult parsed = flags.parse(c.args);
    // A mismatch ends the test here, before the branch below judges a value or message that
    // belongs to the other outcome.
    ASSERT_EQ(parsed.outcome == FlagSet::Outcome::Parsed, c.want.has_value()) << parsed.message;
    if (c.want) {
      EXPECT_EQ(resume, *c.want);
    } else {
      EXPECT_EQ(parsed.message, "invalid boolean value \"maybe\" for -resume: parse error");
    }
  }
}

// Flags are added as port, backend-url, resume but must be listed by name. The empty url gets no
// default note, and a boolean shows no type word.
TEST(FlagsTest, UsageListsFlagsSortedWithHelpAndDefaults) {
  std::int64_t port = 8080;
  std::string url;
  FlagSet flags("prog");
  flags.addInt("port", &port, "HTTP 端口");
  flags.addString("backend-url", &url, "桥接地址");
  bool resume = true;
  flags.addBool("resume", &resume, "继续");
  EXPECT_EQ(flags.usage(),
            "Usage of prog:\n"
            "  -backend-url string\n    \t桥接地址\n"
            "  -port int\n    \tHTTP 端口 (default 8080)\n"
            "  -resume\n    \t继续 (default true)\n");
}

}  // namespace
}  // namespace nbx
