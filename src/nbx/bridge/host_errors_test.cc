/*
 * Pins both text functions with tables of inputs and exact expected outputs, covering prefix
 * removal, the choice of body member and the fallback for blank bodies.
 */
#include "nbx/bridge/host_errors.h"

#include <gtest/gtest.h>

namespace nbx {
namespace {

TEST(HostErrorsTest, NormalizesHostTexts) {
  struct Case {
    std::string_view input, want;
  };
  // The prefix counts only at the start of the trimmed text; found further in, as in the "prefix
  // ..." row, it stays.
  const Case cases[] = {
      {"  disk full  ", "disk full"},
      {"External Service Start Failed: compose: port 8005 in use", "port 8005 in use"},
      {"external service start failed:   no separator here ", "no separator here"},
      {"external service start failed: a: b: c", "b: c"},
      {"service tavu52-brisk-origin exited", "service Tavu 5.2 Brisk exited"},
      {"prefix external service start failed: x: y", "prefix external service start failed: x: y"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalizeHostErrorMessage(c.input), c.want);
  }
}

TEST(HostErrorsTest, ResponseErrorPicksTheFirstNonBlankMember) {
  struct Case {
    std::string_view body, want;
  };
  // Blank members are skipped, but when all three are blank the raw JSON comes back, because the
  // text then stays the trimmed body.
  const Case cases[] = {
      {R"({"detail":"  ","error":"x"})", "x"},
      {R"({"detail":"d","error":"e","err":"r"})", "d"},
      {R"({"err":" r "})", "r"},
      {"", "主程序返回 503 Service Unavailable"},
      {"   ", "主程序返回 503 Service Unavailable"},
      {R"({"detail":"","error":"","err":""})", R"({"detail":"","error":"","err":""})"},
      {"plain text failure", "plain text failure"},
      {R"({"detail":"external service start failed: vllm: CUDA out of memory"})",
       "CUDA out of memory"},
      {R"({"detail":"stop tavu52-brisk-origin failed"})", "stop Tavu 5.2 Brisk failed"},
      {R"(["not", "an object"])", R"(["not", "an object"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The status line is the same for each row and shows up only where the body is empty or just
    // spaces.
    EXPECT_EQ(hostResponseError("503 Service Unavailable", c.body).text, c.want);
  }
}

}  // namespace
}  // namespace nbx
