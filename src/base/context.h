// A cancellation token with an optional deadline, in the manner of a request
// context: children fire with their parent, a cancel function fires a token
// and its whole subtree, and waits end early when the token fires.
//
// Thread rule: a Context is a cheap handle to shared state; every member is
// safe to call from any thread. Cancelling from within an on-done callback is
// allowed; a callback must not block.
//
// Callbacks run synchronously on the thread that fires the token, after the
// token's own lock is released. So never fire a token (call a CancelFn) while
// holding a lock that a callback may take: copy the cancel functions out,
// release the lock, then call them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace nbx {

class Context {
 public:
  using CancelFn = std::function<void()>;
  using TimePoint = Clock::TimePoint;

  // A token that never fires by itself. Its children measure their deadlines
  // and sleeps on `clock`, which must outlive them all.
  static Context background(const Clock& clock = Clock::system());
  // A new root on `clock` that ends after `timeout`, independent of every
  // other token: for clean-up calls that must still work once a run's own
  // token has ended.
  static Context freshWithTimeout(const Clock& clock, Clock::Duration timeout);

  // A child that fires with this token or when the returned function is
  // called (the function may be called any number of times, from any thread).
  std::pair<Context, CancelFn> withCancel() const;
  // A child that also fires once `deadline` (or now + `timeout`) has passed.
  std::pair<Context, CancelFn> withDeadline(TimePoint deadline) const;
  std::pair<Context, CancelFn> withTimeout(Clock::Duration timeout) const;

  // nullopt while live; otherwise the reason: cancellation or a passed deadline.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  // The earliest deadline of this token and its ancestors, if any, on clock().
  std::optional<TimePoint> deadline() const;
  // The clock of the root this token descends from.
  const Clock& clock() const;

  // Waits on clock() until `until`, until the deadline or until the token
  // fires; returns the token's error in the latter two cases.
  Result<void> sleepUntil(TimePoint until) const;
  Result<void> sleepFor(Clock::Duration d) const { return sleepUntil(clock().now() + d); }

  class Registration;
  // Calls `callback` once when the token is cancelled (at once if it already
  // is). Deadlines are not watched by a timer: a wait that must end at the
  // deadline bounds itself with deadline(). The callback runs on the thread
  // that cancels; the registration's destructor waits for a running callback.
  [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::pair<Context, CancelFn> child(std::optional<TimePoint> deadline) const;

  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) = delete;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend class Context;
  struct Impl;
  explicit Registration(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nbx
