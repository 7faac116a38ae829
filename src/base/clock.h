// Where the service reads the time and waits for it. Wall time stamps records
// and logs; monotonic time measures durations and deadlines. The service uses
// the system clock; tests use a ManualClock and move time by hand, so a
// 20-minute limit passes in microseconds and no test sleeps for real.
//
// Thread rule: every member of both clocks is safe from any thread. A clock
// must outlive every Context made on it.
#pragma once

#include <chrono>
#include <set>
#include <stop_token>

#include "base/mutex.h"
#include "base/time.h"

namespace nbx {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Wall time, for record and log stamps.
  virtual Time wallNow() const = 0;
  // Monotonic time, for durations and deadlines.
  virtual TimePoint now() const = 0;
  // Blocks until now() has reached `until` or `stop` is requested, whichever
  // comes first.
  virtual void waitUntil(std::stop_token stop, TimePoint until) const = 0;

  // The process's system clock.
  static const Clock& system();
};

class SystemClock final : public Clock {
 public:
  Time wallNow() const override { return Time::now(); }
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::stop_token stop, TimePoint until) const override;
};

// Time that moves only when a test says so. advance() wakes every waiter
// whose time has come; waitForWaiters() lets a test know that the code under
// test has reached its wait before it moves the time.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic point and at `wallStart`.
  explicit ManualClock(Time wallStart = Time(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1},
                                             0));

  Time wallNow() const override EXCLUDES(mu_);
  TimePoint now() const override EXCLUDES(mu_);
  void waitUntil(std::stop_token stop, TimePoint until) const override EXCLUDES(mu_);

  // Moves both times forward by `d` and wakes the waiters that are due.
  void advance(Duration d) EXCLUDES(mu_);
  // Blocks until at least `count` threads wait on this clock for a time still
  // to come, or until `limit` of real time has passed; false in the latter case.
  [[nodiscard]] bool waitForWaiters(
      int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const EXCLUDES(mu_);

 private:
  // Guards the two times and the waiters; waiters sleep on `changed_`, which
  // advance(), a fired token and every new waiter notify.
  mutable Mutex mu_;
  mutable CondVar changed_;
  TimePoint now_ GUARDED_BY(mu_) = TimePoint(std::chrono::hours(1));
  Time wall_ GUARDED_BY(mu_);
  // The time each current waiter waits for.
  mutable std::multiset<TimePoint> waiters_ GUARDED_BY(mu_);
};

}  // namespace nbx
