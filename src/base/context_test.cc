/*
 * Checks how cancellation, deadlines and callbacks travel through a tree of Context tokens on the
 * system clock. Firing runs synchronously, so most tests can look at the result right after
 * calling the cancel function. A passed deadline is instead noticed when err() is asked, which the
 * sleeps do after waiting.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nbx {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelFiresTheSubtreeButNotTheParent) {
  const Context root = Context::background();
  auto [parent, cancelParent] = root.withCancel();
  auto [child, cancelChild] = parent.withCancel();
  // The 1h deadline plays no part here: cancelChild() fires this token before it returns.
  auto [grandchild, cancelGrandchild] = child.withTimeout(1h);
  cancelChild();
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_TRUE(grandchild.err()->isCancelled());
  EXPECT_EQ(grandchild.err()->text, "context canceled");
  cancelParent();
  EXPECT_TRUE(child.err()->isCancelled());  // the first reason sticks
  EXPECT_FALSE(root.done());
}

TEST(ContextTest, PassedDeadlineIsReportedAndInherited) {
  // A negative timeout puts the deadline in the past, so the first err() reports it without any
  // waiting.
  auto [ctx, cancel] = Context::background().withTimeout(-1s);
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(ctx.err()->isDeadlineExceeded());
  EXPECT_EQ(ctx.err()->text, "context deadline exceeded");
  // The parent has already fired, so linking the child runs the callback at once and hands over
  // the parent's reason.
  auto [child, cancelChild] = ctx.withCancel();
  EXPECT_TRUE(child.err()->isDeadlineExceeded());
  cancel();
  EXPECT_TRUE(ctx.err()->isDeadlineExceeded());
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancelParent] = Context::background().withTimeout(1s);
  auto [later, cancelLater] = parent.withTimeout(1h);
  auto [earlier, cancelEarlier] = parent.withTimeout(1ms);
  // The 1h request loses to the inherited 1s.
  EXPECT_EQ(later.deadline(), parent.deadline());
  EXPECT_LT(*earlier.deadline(), *parent.deadline());
}

TEST(ContextTest, SleepEndsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = Context::background().withCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const Result<void> slept = ctx.sleepFor(1h);
  // Joined before the ASSERT, which may return from the test: destroying a joinable std::thread
  // ends the process.
  canceller.join();
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().isCancelled());
}

TEST(ContextTest, SleepEndsAtTheDeadlineWithItsError) {
  auto [ctx, cancel] = Context::background().withTimeout(10ms);
  const Result<void> slept = ctx.sleepFor(1h);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().isDeadlineExceeded());
  EXPECT_TRUE(Context::background().sleepFor(1ms).has_value());
}

TEST(ContextTest, OnCancelRunsOnceAndNotAfterTheRegistrationEnds) {
  auto [ctx, cancel] = Context::background().withCancel();
  std::atomic<int> calls = 0;
  {
    const Context::Registration registration = ctx.onCancel([&] { ++calls; });
    cancel();
    // The error is already set, so this call returns without requesting a stop.
    cancel();
  }
  EXPECT_EQ(calls, 1);
  // Registering on a fired token runs the callback at once.
  const Context::Registration late = ctx.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);

  auto [other, cancelOther] = Context::background().withCancel();
  {
    const Context::Registration gone = other.onCancel([&] { ++calls; });
  }
  // The registration ended with its block, which removed the callback, so the count stays at 2.
  cancelOther();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace nbx
