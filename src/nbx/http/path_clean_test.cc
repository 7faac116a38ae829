/*
 * Pins down path cleaning with a table of inputs and results, and path escaping with one text that
 * needs it and one that does not.
 */
#include "nbx/http/path_clean.h"

#include <gtest/gtest.h>

namespace nbx {
namespace {

TEST(PathCleanTest, CleansLikeTheRouterExpects) {
  struct Case {
    std::string_view input, want;
  };
  const Case cases[] = {
      {"", "/"},         {"/", "/"},           {"/a/b", "/a/b"},       {"/a/b/", "/a/b/"},
      {"//a", "/a"},     {"/a//b//", "/a/b/"}, {"/a/./b", "/a/b"},     {"/a/.", "/a"},
      {"/a/../b", "/b"}, {"/../a", "/a"},      {"/a/b/..", "/a"},      {"/a/b/../", "/a/"},
      {"a/b", "/a/b"},   {"/..", "/"},         {"/.a/..b", "/.a/..b"},
  };
  for (const Case& c : cases) {
    // Adds the input to a failure message, since the cases share one assertion.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(cleanPath(c.input), c.want);
  }
}

TEST(PathCleanTest, EscapesWhatAPathMayNotCarry) {
  // The last character is three bytes in UTF-8, hence three escapes.
  EXPECT_EQ(escapePath("/a b/c?d#e%f/上"), "/a%20b/c%3Fd%23e%25f/%E4%B8%8A");
  EXPECT_EQ(escapePath("/a-b_c.d~e$&+,:;=@"), "/a-b_c.d~e$&+,:;=@");
}

}  // namespace
}  // namespace nbx
