/*
 * Checks that a TaskSet waits for its tasks, both when destroyed and in waitIdle().
 */
#include "base/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace nbx {
namespace {

TEST(TaskSetTest, GoingWaitsForEveryTask) {
  std::atomic<int> finished = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto tasks = std::make_unique<TaskSet>();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks
                    ->spawn([&, released] {
                      released.wait();
                      ++finished;
                    })
                    .has_value());
  }
  // The destructor blocks until the promise is set, so it runs on a thread of its own while this
  // one checks and then releases the tasks.
  auto destroyed = std::async(std::launch::async, [&] { tasks.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  destroyed.get();
  EXPECT_EQ(finished, 3);
}

TEST(TaskSetTest, RunsTaskAfterTask) {
  TaskSet tasks;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(tasks.spawn([&] { ++ran; }).has_value());
  }
  // spawn() can return before its task has run, so the count is final only after this wait.
  tasks.waitIdle();
  EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace nbx
