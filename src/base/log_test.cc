/*
 * Checks the text of log lines in both formats, and the Logger's level filter and its
 * one-line-at-a-time delivery. The format tests call formatLogLine directly with the fixed time
 * kAt, which makes whole lines comparable. The Logger tests pass in a sink that collects the lines
 * in memory.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace nbx {
namespace {

// This is 2026-12-16T14:03:05 UTC; the nanoseconds must appear cut to .123.
const Time kAt(std::chrono::sys_seconds(std::chrono::seconds(1'797'429'785)), 123'456'789);

TEST(LogTest, LinesInBothFormats) {
  // Covers the three value types: text, a whole number and a flag. The blank and the error rows
  // need quotes in logfmt, while the pod name stays bare.
  const std::vector<LogField> fields = {
      {"event", "succeeded"}, {"pod", "R5K-0001"},     {"error", "pod said \"no\" = gone"},
      {"blank", ""},          {"name", "客厅 算力舱"}, {"took", "41m12s"},
      {"progress", 72},       {"resumed", true}};
  EXPECT_EQ(formatLogLine(LogFormat::Logfmt, kAt, LogLevel::Info, "deployment succeeded", fields),
            "time=2026-12-16T14:03:05.123Z level=info msg=\"deployment succeeded\" event=succeeded "
            "pod=R5K-0001 error=\"pod said \\\"no\\\" = gone\" blank=\"\" name=\"客厅 算力舱\" "
            "took=41m12s progress=72 resumed=true");
  const std::string line =
      formatLogLine(LogFormat::Json, kAt, LogLevel::Warn, "line\nbreak", fields);
  // Parsed back instead of compared as text, so the test checks the values and not the spacing.
  const nlohmann::json parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["time"], "2026-12-16T14:03:05.123Z");
  EXPECT_EQ(parsed["level"], "warn");
  EXPECT_EQ(parsed["msg"], "line\nbreak");
  EXPECT_EQ(parsed["error"], "pod said \"no\" = gone");
  EXPECT_EQ(parsed["progress"], 72);
  EXPECT_EQ(parsed["resumed"], true);
  // The message contains a line feed, which must be in the line only in its escaped form, or one
  // event would become two lines.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// No value can break its line or pose as another key: each comes back
// whole from its quoted form.
TEST(LogTest, LogfmtQuotesWhatCouldBreakALine) {
  // Unquoted, "x=1 level=error" would read as a second level key. The escape byte 0x1b, which
  // starts terminal control sequences, must come out as plain text. The Chinese word has no blank
  // but is still quoted, because its bytes lie above 0x7f.
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", R"("a\nb")"},
      {"\x1b[31m", R"("\u001b[31m")"},
      {"a\u2028b", R"("a\u2028b")"},
      {"a\xff b", R"("a\ufffd b")"},
      {"x=1 level=error", R"("x=1 level=error")"},
      {"客厅", R"("客厅")"},
      {"plain-value_1.0", "plain-value_1.0"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    const std::string line =
        formatLogLine(LogFormat::Logfmt, kAt, LogLevel::Info, "m", {{"v", value}});
    EXPECT_EQ(line, "time=2026-12-16T14:03:05.123Z level=info msg=m v=" + want);
  }
}

// Lines written at once from many threads reach the sink whole, one by one.
TEST(LogTest, LinesStayWholeAcrossThreads) {
  std::string out;  // written only by the sink, which the logger calls one line at a time
  const Logger log(LogFormat::Logfmt, LogLevel::Info, Clock::system(), [&](std::string_view line) {
    const std::size_t half = line.size() / 2;
    out.append(line.substr(0, half));
    // Yielding between the two halves invites other threads in: if two sink calls could overlap,
    // their halves would mix in out.
    std::this_thread::yield();
    out.append(line.substr(half));
  });
  std::vector<std::jthread> writers;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; log outlives the
    // threads and is taken by reference.
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) {
        log.info("line", {{"writer", t}, {"n", i}});
      }
    });
  }
  // Destroying a jthread joins it, so all writers are done before out is read.
  writers.clear();
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.starts_with("time=") && line.contains(" msg=line writer=")) << line;
  }
  // 1600 lines mean that none was lost, doubled or merged with another.
  EXPECT_EQ(count, 8 * 200);
}

TEST(LogTest, LevelsAndWords) {
  std::vector<std::string> lines;
  std::mutex mu;
  ManualClock clock;
  const Logger log(LogFormat::Logfmt, LogLevel::Warn, clock, [&](std::string_view line) {
    const std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  log.info("hidden");
  log.warn("shown");
  log.error("shown too");
  // Asserted, not just expected, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 2u);
  // Compares only the end of the line, which leaves the manual clock's time out of the test.
  EXPECT_TRUE(lines[0].ends_with("level=warn msg=shown\n"));
  EXPECT_FALSE(Logger::silent().enabled(LogLevel::Error));

  // Blanks around the word and its case do not matter.
  EXPECT_EQ(parseLogLevel(" DEBUG ").value(), LogLevel::Debug);
  EXPECT_EQ(parseLogFormat("json").value(), LogFormat::Json);
  EXPECT_EQ(parseLogLevel("loud").error().text,
            "unknown log level \"loud\": want debug, info, warn or error");
  EXPECT_FALSE(parseLogFormat("text").has_value());
}

}  // namespace
}  // namespace nbx
