// Waiting for the model API, against the fake bridge on a manual clock.
#include "nbx/pipeline/health_wait.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "support/clock_driver.h"
#include "support/fake_bridge.h"
#include "support/state_peer.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridge;
using Answer = FakeBridge::Answer;

constexpr std::string_view kHealthRoute = "POST /devices/{sn}/services/health";

// The host's answer wraps the pod's: the model API's reply travels as a string in "body", while
// the outer request itself succeeds.
Answer health(bool healthy, std::string_view body) {
  nlohmann::json answer = {{"healthy", healthy}, {"statusCode", 200}, {"body", body}};
  return {.body = answer.dump()};
}

TEST(HealthWaitTest, OnlyAListedModelEndsTheWait) {
  FakeBridge fake;
  // Each of the first four answers misses for a different reason: an empty list, a body that is
  // not JSON, a listed model marked unhealthy, and a failed bridge call. The fifth shows that the
  // model's id does not matter.
  fake.answerSequence(std::string(kHealthRoute), {health(true, R"({"object":"list","data":[]})"),
                                                  health(true, "starting"),
                                                  health(false, R"({"data":[{"id":"x"}]})"),
                                                  {.status = 502},
                                                  health(true, R"({"data":[{"id":"anything"}]})")});
  ManualClock clock;
  const HostBridge bridge(fake.url());
  std::vector<std::chrono::nanoseconds> waited;
  const Result<void> result = testing::runOnManualClock(clock, 1s, [&] {
    return waitHealthyWithProgress(Context::background(clock), bridge, "R5K-0001", "u1",
                                   [&](std::chrono::nanoseconds d) { waited.push_back(d); });
  });
  ASSERT_TRUE(result.has_value()) << result.error().text;
  // Four misses, four reports, 2 s apart from the first probe at 0 s. The fifth probe succeeds and
  // reports nothing.
  EXPECT_EQ(waited, (std::vector<std::chrono::nanoseconds>{0s, 2s, 4s, 6s}));
  const auto probes = fake.receivedFor(std::string(kHealthRoute));
  ASSERT_EQ(probes.size(), 5u);
  EXPECT_EQ(probes[0].body, R"({"port":8005,"path":"/v1/models"})");
}

TEST(HealthWaitTest, EndsWithTheTokenWhenTheStartLimitPasses) {
  FakeBridge fake;
  fake.answer(std::string(kHealthRoute), health(false, ""));
  ManualClock clock;
  const HostBridge bridge(fake.url());
  auto [start, release] = Context::background(clock).withTimeout(20min);
  // The empty callback is allowed: the wait then skips its reports.
  const Result<void> result = testing::runOnManualClock(
      clock, 2s, [&] { return waitHealthyWithProgress(start, bridge, "R5K-0001", "u1", {}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().isDeadlineExceeded());
  // 20 minutes are 1200 s, so probes go out at 0, 2 and on to 1198 s, which makes 600. The sleep
  // due at 1200 s finds the token ended, so no further probe follows.
  EXPECT_EQ(fake.receivedFor(std::string(kHealthRoute)).size(), 600u);
}

}  // namespace
}  // namespace nbx
