#include "base/task_set.h"

#include <system_error>

namespace nbx {

TaskSet::~TaskSet() {
  waitIdle();
  reapFinished();
}

Result<void> TaskSet::spawn(std::function<void()> task) {
  reapFinished();
  MutexLock lock(mu_);
  const auto slot = running_.emplace(running_.end());
  try {
    // The task's last step waits for mu_, so the thread is in its slot
    // before the task hands it on.
    *slot = std::thread([this, slot, task = std::move(task)] {
      task();
      MutexLock done(mu_);
      finished_.push_back(std::move(*slot));
      running_.erase(slot);
      if (running_.empty()) {
        idle_.notifyAll();
      }
    });
  } catch (const std::system_error& e) {
    running_.erase(slot);
    return fail(errorf("start background task: {}", e.what()));
  }
  return {};
}

void TaskSet::waitIdle() {
  MutexLock lock(mu_);
  idle_.wait(mu_, [this]() REQUIRES(mu_) { return running_.empty(); });
}

void TaskSet::reapFinished() {
  std::vector<std::thread> finished;
  {
    MutexLock lock(mu_);
    finished.swap(finished_);
  }
  // Outside the lock: a finished thread may still be releasing it.
  for (std::thread& thread : finished) {
    thread.join();
  }
}

}  // namespace nbx
