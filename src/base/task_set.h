// Background tasks, one thread each, that the set owns: finished threads are
// joined as new tasks start, and the set waits for every task when it goes,
// so a task never outlives what its owner hands it.
//
// Thread rule: spawn may be called from any thread, also from a task; the
// destructor must not run on a task of the set.
#pragma once

#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace nbx {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Waits until every task has returned. The owner ends its tasks first
  // (cancels their tokens) so that this does not wait long.
  ~TaskSet();

  // Runs `task` on a new thread. REQUIRES: `task` lets no exception escape
  // (one that does ends the process). An error when no thread could be
  // started; the task has not run then.
  Result<void> spawn(std::function<void()> task) EXCLUDES(mu_);

  // Waits until no task is running.
  void waitIdle() EXCLUDES(mu_);

 private:
  // Joins the threads of tasks that have returned.
  void reapFinished() EXCLUDES(mu_);

  Mutex mu_;
  CondVar idle_;  // running_ became empty
  // Threads of running tasks; each task moves its own thread to finished_
  // as its last step.
  std::list<std::thread> running_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);
};

}  // namespace nbx
