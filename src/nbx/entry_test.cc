/*
 * Checks the settings read at start-up: positive integers from the environment, the server's
 * bridge address and data directory, and the allowed origins. Each test sets its own variables and
 * compares the result with the fallback or the cleaned value.
 */
#include "nbx/entry.h"

#include <gtest/gtest.h>

#include "nbx/server.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(EntryConfigTest, EnvIntTakesLeadingPositiveNumbers) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  };
  // "+9092" passes and "9091abc" stops at the letters, giving 9091. The twenty-digit value exceeds
  // the 64-bit range, so it yields the fallback, as zero and negatives do.
  const Case cases[] = {
      {std::nullopt, 8080}, {"", 8080},
      {"letters", 8080},    {"0", 8080},
      {"-5", 8080},         {"  9090", 9090},
      {"9091abc", 9091},    {"+9092", 9092},
      {" -0", 8080},        {"99999999999999999999", 8080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("TAVU_NBX_TEST_INT", c.value);
    EXPECT_EQ(envInt("TAVU_NBX_TEST_INT", 8080), c.want);
  }
}

TEST(EntryConfigTest, NewServerNormalisesTheBridgeURLAndPicksTheDataDirectory) {
  TempDir tmp;
  const std::string fromEnv = (tmp.path() / "from-env").string();
  ScopedEnv dataDir("NBR_AGENT_DATA_DIR", fromEnv);
  {
    // A blank directory argument falls back to NBR_AGENT_DATA_DIR, and all trailing slashes are
    // removed from the URL.
    auto server = NewServer("http://bridge:40794///", "  ");
    ASSERT_TRUE(server.has_value()) << server.error().text;
    EXPECT_EQ((*server)->backendURL(), "http://bridge:40794");
    EXPECT_EQ((*server)->state().dataPath(), fromEnv + "/deployments.json");
  }
  // The variable is still set here, so this shows that an explicit directory wins over it, while a
  // blank URL selects the default.
  auto server = NewServer(" ", (tmp.path() / "flag").string());
  ASSERT_TRUE(server.has_value()) << server.error().text;
  EXPECT_EQ((*server)->backendURL(), defaultBackendURL());
  EXPECT_EQ((*server)->state().dataPath(), (tmp.path() / "flag/deployments.json").string());
  EXPECT_TRUE((*server)->backendURL().ends_with(":40794"));
  (*server)->Close();
  (*server)->Close();  // a second Close is harmless
  EXPECT_TRUE((*server)->stop().done());
}

TEST(EntryConfigTest, AllowedOriginsComeFromTheEnvironmentOrTheBuildDefault) {
  {
    // Entries are trimmed and the empty one between the two commas is dropped.
    ScopedEnv origins("TAVU_NBX_ALLOWED_ORIGINS", " https://a.example ,, http://b:1 ");
    EXPECT_EQ(allowedOriginsFromEnvironment(),
              (std::vector<std::string>{"https://a.example", "http://b:1"}));
  }
  ScopedEnv unset("TAVU_NBX_ALLOWED_ORIGINS", std::nullopt);
  // Only non-emptiness is checked, which keeps the test independent of the build's actual default
  // list.
  EXPECT_FALSE(allowedOriginsFromEnvironment().empty());
}

}  // namespace
}  // namespace nbx
