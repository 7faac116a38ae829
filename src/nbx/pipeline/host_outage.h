// Riding out a short host outage: a question to the host that fails
// transiently is asked again until it has failed without a break for
// kPollOutageLimit on the run's clock. The polls of a job or of a service
// start and the first questions of a run resumed after a restart (after a
// reboot of the box the host app may come up later than the service) all
// follow this one rule.
//
// Thread rule: a PollOutage belongs to one step and is used on its thread;
// untilHostAnswers waits on the caller's thread.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "nbx/pipeline/retry.h"
#include "nbx/pipeline/step_events.h"

namespace nbx {

// How long the questions to the host may fail without a break before the
// step fails.
inline constexpr std::chrono::seconds kPollOutageLimit{60};

// Decides whether a failed question ends its step. A transient failure is
// ridden out until the questions have failed without a break for
// kPollOutageLimit. The step notes it on the record once, at the first
// failure: a host that fails now and then must not fill the log.
class PollOutage {
 public:
  explicit PollOutage(const Clock& clock, LogLineFn note = {}, const StepEvents* events = nullptr)
      : clock_(clock), note_(std::move(note)), events_(events) {}
  // The outage that the next failure begins counts from now, not from that
  // failure: for a question whose patience runs from when it was first asked.
  void countFromNow();
  // True when the step asks again after `error`.
  bool rideOut(const Error& error);
  // A question was answered: the outage, if any, is over.
  void answered();

 private:
  const Clock& clock_;
  const LogLineFn note_;
  const StepEvents* const events_;         // told when the noted outage begins and ends
  std::optional<Clock::TimePoint> since_;  // the first failure of the outage
  bool noted_ = false;
  bool endTold_ = false;
};

// `call` as a question whose answer counts only while `ctx` lives: once the
// token has ended, the outcome is the token's error, however the host
// answered. The run's end, not the host, then decides the step.
template <std::invocable Call>
auto whileLive(const Context& ctx, Call call) {
  return [&ctx, call = std::move(call)]() mutable -> std::invoke_result_t<Call&> {
    std::invoke_result_t<Call&> outcome = call();
    if (std::optional<Error> ended = ctx.err()) {
      return fail(*std::move(ended));
    }
    return outcome;
  };
}

// Calls `call`, and again every `interval` on `ctx`'s clock while `outage`
// rides out its failures, and returns the last outcome; an answer ends the
// outage. A token that has ended or ends during a wait ends the asking with
// its error.
template <std::invocable Call>
std::invoke_result_t<Call&> untilHostAnswers(const Context& ctx, Call call,
                                             std::chrono::seconds interval, PollOutage& outage) {
  for (;;) {
    std::invoke_result_t<Call&> outcome = call();
    Error* error = failureOf(outcome);
    if (error == nullptr) {
      outage.answered();
      return outcome;
    }
    if (!outage.rideOut(*error)) {
      return outcome;
    }
    if (std::optional<Error> ended = ctx.err()) {
      *error = *std::move(ended);
      return outcome;
    }
    if (Result<void> waited = ctx.sleepFor(interval); !waited) {
      *error = std::move(waited).error();
      return outcome;
    }
  }
}

// As above for the first question of a run resumed after a restart: nothing
// is noted, and the patience runs from the first try.
template <std::invocable Call>
std::invoke_result_t<Call&> untilHostAnswers(const Context& ctx, Call call,
                                             std::chrono::seconds interval) {
  PollOutage outage(ctx.clock());
  outage.countFromNow();
  return untilHostAnswers(ctx, std::move(call), interval, outage);
}

}  // namespace nbx
