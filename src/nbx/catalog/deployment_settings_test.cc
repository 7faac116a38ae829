/*
 * Checks the three settings functions with tables: each row holds an input and either the expected
 * result or the exact error text, and a loop runs the rows through the function under test.
 * SCOPED_TRACE puts the row's name or input into a failure message. The rows are independent, but
 * a failed ASSERT ends the whole test at that row, while a failed EXPECT lets the loop go on.
 */
#include "nbx/catalog/deployment_settings.h"

#include <gtest/gtest.h>

#include "base/http_server.h"

namespace nbx {
namespace {

using Parameters = std::map<std::string, json::RawJson>;

// Spelling does not matter as long as the value is whole: 1e3 is a float to the parser yet gives
// 1000, and 1e30 exceeds 64 bits and comes back as the largest int64.
TEST(DeploymentSettingsTest, ParameterIntegerAcceptsWholeNumbersOnly) {
  struct Case {
    std::string raw;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"8", 8},
      {"8.0", 8},
      {"1e3", 1000},
      {"-2", -2},
      {"\"8\"", std::nullopt},
      {"8.5", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {"[8]", std::nullopt},
      {"1e30", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parameterInteger(Parameters{{"k", {c.raw}}}, "k"), c.want);
  }
  // No parameters object at all and an object without the key must look the same to the caller.
  EXPECT_EQ(parameterInteger(std::nullopt, "k"), std::nullopt);
  EXPECT_EQ(parameterInteger(Parameters{}, "k"), std::nullopt);
}

// Covers the precedence between mode, direct members, parameters and older names, along with
// values just outside the context range.
TEST(DeploymentSettingsTest, Normalisation) {
  struct Case {
    std::string name;
    DeploymentSettingsInput input;
    // Left at 0 in the error rows, where the loop does not compare them.
    std::int64_t concurrency = 0, contextLength = 0;
    bool preset = false;
    std::string error;  // non-empty: expected failure
  };
  // Some rows pin an order of checks: single-stream with 9 must report the mode's rule, not the
  // range, and custom with maxModelLen 128000 must keep 265000 because a mode without direct
  // numbers wins over older names. Blank mode with concurrency 3 shows that trimming comes before
  // the mode check.
  const std::vector<Case> cases = {
      {"empty request", {}, 8, 265000, false, ""},
      {"single-stream alone", {.mode = "single-stream"}, 1, 265000, true, ""},
      {"multi-concurrency alone", {.mode = "multi-concurrency"}, 8, 265000, true, ""},
      {"custom with an older name stays a preset",
       {.mode = "custom", .maxModelLen = 128000},
       8,
       265000,
       true,
       ""},
      {"older names without a mode",
       {.maxNumSeqs = 4, .maxModelLen = 128000},
       4,
       128000,
       false,
       ""},
      {"blank mode is no mode", {.mode = "  ", .concurrency = 3}, 3, 265000, false, ""},
      {"equal parameter",
       {.concurrency = 4, .parameters = Parameters{{"concurrency", {"4"}}}},
       4,
       265000,
       false,
       ""},
      {"parameter alone",
       {.parameters = Parameters{{"concurrency", {"6.0"}}}},
       6,
       265000,
       false,
       ""},
      {"conflicting parameter",
       {.concurrency = 4, .parameters = Parameters{{"concurrency", {"6"}}}},
       0,
       0,
       false,
       "concurrency conflicts with parameters.concurrency"},
      {"string parameter ignored",
       {.parameters = Parameters{{"concurrency", {"\"4\""}}}},
       8,
       265000,
       false,
       ""},
      {"context parameter conflict",
       {.contextLength = 200000, .parameters = Parameters{{"contextLength", {"128000"}}}},
       0,
       0,
       false,
       "contextLength conflicts with parameters.contextLength"},
      {"maxModelLen parameter agrees",
       {.contextLength = 128000, .parameters = Parameters{{"maxModelLen", {"128000"}}}},
       8,
       128000,
       false,
       ""},
      {"maxModelLen parameter conflicts",
       {.parameters = Parameters{{"contextLength", {"128000"}}, {"maxModelLen", {"320000"}}}},
       0,
       0,
       false,
       "contextLength conflicts with parameters.maxModelLen"},
      {"capitalised mode", {.mode = "Single-Stream"}, 0, 0, false, "unsupported deployment mode"},
      {"single-stream with 2",
       {.mode = "single-stream", .concurrency = 2},
       0,
       0,
       false,
       "single-stream mode requires concurrency=1"},
      {"single-stream with 9",
       {.mode = "single-stream", .concurrency = 9},
       0,
       0,
       false,
       "single-stream mode requires concurrency=1"},
      {"concurrency 9", {.concurrency = 9}, 0, 0, false, "concurrency must be between 1 and 8"},
      {"negative concurrency",
       {.concurrency = -1},
       0,
       0,
       false,
       "concurrency must be between 1 and 8"},
      {"context one below",
       {.contextLength = 127999},
       0,
       0,
       false,
       "context length must be between 128000 and 320000 tokens"},
      {"context one above",
       {.contextLength = 320001},
       0,
       0,
       false,
       "context length must be between 128000 and 320000 tokens"},
      {"context at the bounds", {.mode = "custom", .contextLength = 320000}, 8, 320000, false, ""},
      {"lower bound", {.contextLength = 128000}, 8, 128000, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<DeploymentSettings> s = normalizeDeploymentSettings(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text, c.error);
      // A failed result has no settings to read, so the comparisons below are skipped.
      continue;
    }
    // ASSERT rather than EXPECT, since the lines below dereference the result.
    ASSERT_TRUE(s.has_value()) << s.error().text;
    EXPECT_EQ(s->concurrency, c.concurrency);
    EXPECT_EQ(s->contextLength, c.contextLength);
    EXPECT_EQ(s->preset, c.preset);
  }
}

// Goes through rawQuery, so URL decoding and trimming are exercised too: %20300000%20 decodes to
// 300000 between blanks and is accepted.
TEST(DeploymentSettingsTest, RequestedContextLengthFromTheQuery) {
  struct Case {
    std::string query;
    std::optional<std::int64_t> want;
    std::string error;
  };
  // Blank contextLength falls through to maxModelLen, yet a bad maxModelLen is still reported
  // under the name contextLength, as with 99. 1.5e5 is refused although it equals 150000, unlike
  // in the parameters object, where whole floats count.
  const Case cases[] = {
      {"", 265000, ""},
      {"contextLength=128000", 128000, ""},
      {"contextLength=+200000", 200000, ""},
      {"contextLength=%20300000%20", 300000, ""},
      {"contextLength=&maxModelLen=128000", 128000, ""},
      {"contextLength=abc", std::nullopt, "contextLength must be an integer"},
      {"contextLength=1.5e5", std::nullopt, "contextLength must be an integer"},
      {"maxModelLen=99", std::nullopt, "contextLength must be between 128000 and 320000 tokens"},
      {"contextLength=320001", std::nullopt,
       "contextLength must be between 128000 and 320000 tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpRequest request;
    request.rawQuery = c.query;
    const Result<std::int64_t> length = requestedContextLength(request);
    // An empty want marks a row that must fail with the given error text.
    if (c.want) {
      ASSERT_TRUE(length.has_value()) << length.error().text;
      EXPECT_EQ(*length, *c.want);
    } else {
      ASSERT_FALSE(length.has_value());
      EXPECT_EQ(length.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace nbx
