// The simulator's flags as main() reads them.
#include "command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nbx::sim {
namespace {

// Goes through parseCommandLine rather than the parser of the one flag, so the exit status of a
// refusal is checked along with the fields.
TEST(CommandLineTest, ReadsServiceFault) {
  struct Case {
    std::string_view value;
    std::optional<ServiceFault> want;  // nullopt: refused with exit status 2
  };
  using enum ServiceFaultKind;
  // The refused values each break a different step: "crash:" has an empty time, "crash:inf" parses
  // but is not finite, "crash:90:2.5" has a count that is not whole, and "hang:90:" has an empty
  // third field. Zero is allowed as a time but not as a count.
  const Case cases[] = {
      {"crash:90", ServiceFault{.kind = Crash, .after = 90, .times = 1}},
      {"crash:2.5", ServiceFault{.kind = Crash, .after = 2.5, .times = 1}},
      {"crash:90s:3", ServiceFault{.kind = Crash, .after = 90, .times = 3}},
      {"crash:1h30m:1000000", ServiceFault{.kind = Crash, .after = 5400, .times = 1'000'000}},
      {"hang:10m", ServiceFault{.kind = Hang, .after = 600, .times = 1}},
      {"hang:0", ServiceFault{.kind = Hang, .after = 0, .times = 1}},
      {"x", std::nullopt},
      {"crash", std::nullopt},
      {"freeze:90", std::nullopt},
      {"crash:", std::nullopt},
      {"crash:-5", std::nullopt},
      {"crash:-5s", std::nullopt},
      {"crash:inf", std::nullopt},
      {"crash:nan", std::nullopt},
      {"crash:90x", std::nullopt},
      {"crash:90:0", std::nullopt},
      {"crash:90:2.5", std::nullopt},
      {"crash:90:1:2", std::nullopt},
      {"hang:90:", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the value in a failure message, which would otherwise show only the shared line.
    SCOPED_TRACE(c.value);
    const std::vector<std::string> args = {"-service-fault", std::string(c.value)};
    const auto line = parseCommandLine("tavu-host-sim", args);
    if (!c.want) {
      ASSERT_FALSE(line.has_value());
      EXPECT_EQ(line.error(), 2);
      continue;
    }
    ASSERT_TRUE(line.has_value());
    const std::optional<ServiceFault>& got = line->options.serviceFault;
    // The ASSERT leaves the test before an unset optional is dereferenced below.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, c.want->kind);
    EXPECT_DOUBLE_EQ(got->after, c.want->after);
    EXPECT_EQ(got->times, c.want->times);
  }
}

}  // namespace
}  // namespace nbx::sim
