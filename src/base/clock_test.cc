/*
 * Checks that a sleep on a ManualClock ends through advanced time, a deadline or cancellation.
 * Each test starts the sleep on another thread and waits until it is registered with the clock.
 * Only then does it move the time or cancel.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <future>

#include "base/context.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleepEndsOnlyWhenTheClockReachesItsTime) {
  ManualClock clock;
  const Time wallBefore = clock.wallNow();
  const Context ctx = Context::background(clock);
  auto slept = std::async(std::launch::async, [&] { return ctx.sleepFor(20min); });
  // Without this wait, advance() could run before sleepFor() reads now(); the sleep would then be
  // due 20 minutes after the advanced time and never end.
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(20min - 1s);
  // The clock is still 1s short; these 20ms are real time.
  EXPECT_EQ(slept.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_TRUE(slept.get().has_value());
  EXPECT_DOUBLE_EQ(clock.wallNow().secondsSince(wallBefore), 1200.0);
}

TEST(ManualClockTest, DeadlinePassesWhenTheClockIsAdvanced) {
  ManualClock clock;
  auto [ctx, cancel] = Context::background(clock).withTimeout(6h);
  auto slept = std::async(std::launch::async, [&] { return ctx.sleepFor(24h); });
  // The wait is capped at the 6h deadline, so advancing 6h ends the 24h sleep.
  ASSERT_TRUE(clock.waitForWaiters(1));
  EXPECT_FALSE(ctx.done());
  clock.advance(6h);
  const Result<void> result = slept.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().isDeadlineExceeded());
}

TEST(ManualClockTest, CancelEndsTheSleepWithoutTimePassing) {
  ManualClock clock;
  auto [ctx, cancel] = Context::background(clock).withCancel();
  auto slept = std::async(std::launch::async, [&] { return ctx.sleepFor(1h); });
  ASSERT_TRUE(clock.waitForWaiters(1));
  cancel();
  const Result<void> result = slept.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().isCancelled());
  // A token that has already fired does not wait at all.
  EXPECT_FALSE(ctx.sleepFor(1h).has_value());
}

}  // namespace
}  // namespace nbx
