#include "base/clock.h"

#include <condition_variable>
#include <iterator>
#include <mutex>

namespace nbx {

namespace {

// `time` moved forward by `d` (not negative).
Time addTo(const Time& time, Clock::Duration d) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() +
                     static_cast<std::int64_t>(time.nanos());
  const std::int64_t wholeSeconds = nanos / 1'000'000'000;
  return Time(time.seconds() + std::chrono::seconds(wholeSeconds),
              static_cast<std::int32_t>(nanos % 1'000'000'000));
}

}  // namespace

const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}

void SystemClock::waitUntil(std::stop_token stop, TimePoint until) const {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_until(lock, stop, until, [] { return false; });
}

ManualClock::ManualClock(Time wallStart) : wall_(wallStart) {}

Time ManualClock::wallNow() const {
  MutexLock lock(mu_);
  return wall_;
}

Clock::TimePoint ManualClock::now() const {
  MutexLock lock(mu_);
  return now_;
}

void ManualClock::waitUntil(std::stop_token stop, TimePoint until) const {
  // Registered before the lock is taken: a token that has already fired runs
  // the callback right here, and the callback takes the lock itself.
  const std::stop_callback wakeOnStop(stop, [this] {
    MutexLock lock(mu_);
    changed_.notifyAll();
  });
  MutexLock lock(mu_);
  const auto waiter = waiters_.insert(until);
  changed_.notifyAll();  // a test may be waiting for this waiter
  changed_.wait(mu_, [&]() REQUIRES(mu_) { return now_ >= until || stop.stop_requested(); });
  waiters_.erase(waiter);
}

void ManualClock::advance(Duration d) {
  MutexLock lock(mu_);
  now_ += d;
  wall_ = addTo(wall_, d);
  changed_.notifyAll();
}

bool ManualClock::waitForWaiters(int count, std::chrono::milliseconds limit) const {
  MutexLock lock(mu_);
  // Waiters whose time has come are leaving and no longer count.
  return changed_.waitUntil(mu_, std::chrono::steady_clock::now() + limit, [&]() REQUIRES(mu_) {
    return std::distance(waiters_.upper_bound(now_), waiters_.end()) >= count;
  });
}

}  // namespace nbx
