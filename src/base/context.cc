#include "base/context.h"

#include <algorithm>
#include <mutex>
#include <stop_token>

#include "base/mutex.h"

namespace nbx {

struct Context::State {
  explicit State(const Clock& clock) : clock(clock) {}

  const Clock& clock;
  std::stop_source source;
  std::optional<TimePoint> deadline;  // effective: the earliest along the chain

  // Guards `error`, which is set once, before the stop is requested. Never
  // held while the stop runs the callbacks.
  Mutex mu;
  std::optional<Error> error GUARDED_BY(mu);

  // Fires this token when the parent's fires. Declared last so that it is
  // destroyed first, while the state it reaches is still whole.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  void fire(Error reason) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (error) {
        return;
      }
      error = std::move(reason);
    }
    // Runs the registered callbacks on this thread, with no lock of ours held.
    source.request_stop();
  }

  std::optional<Error> currentError() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (error) {
        return error;
      }
    }
    if (deadline && clock.now() >= *deadline) {
      // A passed deadline is noticed here rather than by a timer; firing makes
      // the reason stick and wakes the subtree.
      fire(deadlineExceededError());
      MutexLock lock(mu);
      return error;
    }
    return std::nullopt;
  }
};

struct Context::Registration::Impl {
  Impl(std::stop_token token, std::function<void()> callback)
      : callback(std::move(token), std::move(callback)) {}
  std::stop_callback<std::function<void()>> callback;
};

Context::Registration::Registration(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration::~Registration() = default;

Context Context::background(const Clock& clock) { return Context(std::make_shared<State>(clock)); }

Context Context::freshWithTimeout(const Clock& clock, Clock::Duration timeout) {
  return background(clock).withTimeout(timeout).first;
}

std::pair<Context, Context::CancelFn> Context::child(std::optional<TimePoint> deadline) const {
  auto state = std::make_shared<State>(state_->clock);
  state->deadline = state_->deadline;
  if (deadline && (!state->deadline || *deadline < *state->deadline)) {
    state->deadline = deadline;
  }
  State* raw = state.get();
  std::shared_ptr<State> parent = state_;
  state->parentLink.emplace(parent->source.get_token(), [raw, parent] {
    std::optional<Error> reason = parent->currentError();
    raw->fire(reason ? *reason : cancelledError());
  });
  CancelFn cancel = [state] { state->fire(cancelledError()); };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, Context::CancelFn> Context::withCancel() const { return child(std::nullopt); }

std::pair<Context, Context::CancelFn> Context::withDeadline(TimePoint deadline) const {
  return child(deadline);
}

std::pair<Context, Context::CancelFn> Context::withTimeout(Clock::Duration timeout) const {
  return child(state_->clock.now() + timeout);
}

std::optional<Error> Context::err() const { return state_->currentError(); }

std::optional<Context::TimePoint> Context::deadline() const { return state_->deadline; }

const Clock& Context::clock() const { return state_->clock; }

Result<void> Context::sleepUntil(TimePoint until) const {
  const TimePoint limit = state_->deadline ? std::min(until, *state_->deadline) : until;
  state_->clock.waitUntil(state_->source.get_token(), limit);
  if (std::optional<Error> reason = err()) {
    return fail(*std::move(reason));
  }
  return {};
}

Context::Registration Context::onCancel(std::function<void()> callback) const {
  return Registration(
      std::make_unique<Registration::Impl>(state_->source.get_token(), std::move(callback)));
}

}  // namespace nbx
