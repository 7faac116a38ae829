/*
 * Checks that a waiting acquire() ends by release, by cancel or by deadline, with a ManualClock
 * standing still unless a test moves it and waitForWaiters() proving that the other thread sleeps
 * first.
 */
#include "base/semaphore.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "base/clock.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;

TEST(BinarySemaphoreTest, AdmitsOneHolderAndTheNextWhenItLeaves) {
  ManualClock clock;
  BinarySemaphore gate;
  std::optional<SemaphoreSlot> first;
  {
    Result<SemaphoreSlot> taken = gate.acquire(Context::background(clock));
    ASSERT_TRUE(taken.has_value());
    // Moving the slot out nulls its owner in `taken`, so the end of this block does not free the
    // permit.
    first.emplace(*std::move(taken));
  }
  auto second =
      std::async(std::launch::async, [&] { return gate.acquire(Context::background(clock)); });
  ASSERT_TRUE(clock.waitForWaiters(1));  // the second waits, whatever time passes
  // Destroying the slot calls release(), which ends the second thread's sleep; the clock has not
  // moved.
  first.reset();
  EXPECT_TRUE(second.get().has_value());
}

TEST(BinarySemaphoreTest, CancelledWaitReturnsTheTokensError) {
  ManualClock clock;
  BinarySemaphore gate;
  Result<SemaphoreSlot> held = gate.acquire(Context::background(clock));
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = Context::background(clock).withCancel();
  auto waiting = std::async(std::launch::async, [&] { return gate.acquire(ctx); });
  ASSERT_TRUE(clock.waitForWaiters(1));
  cancel();
  const Result<SemaphoreSlot> result = waiting.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().isCancelled());
  // The permit stays with its holder.
  auto [other, stop] = Context::background(clock).withTimeout(1s);
  auto later = std::async(std::launch::async, [&] { return gate.acquire(other); });
  ASSERT_TRUE(clock.waitForWaiters(1));
  // Advancing by the whole timeout reaches the deadline while `held` still has the permit.
  clock.advance(1s);
  EXPECT_TRUE(later.get().error().isDeadlineExceeded());
}

}  // namespace
}  // namespace nbx
