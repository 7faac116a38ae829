// One-shot bridge calls of a run are repeated while they fail transiently:
// a busy host app or a restarting proxy must not end a deployment that took
// hours. Reads, polls, stops and cancels may be asked again after any
// transient failure. A request that starts work on the host (artifact
// prepare, image load, service deploy) is sent again only when the host
// surely did not act on it (it never arrived, or the host answered 503): the
// host creates a new job for every such request it carries out, and a second
// one would run beside the first with nobody following it.
//
// Thread rule: free functions; the waits run on the caller's thread.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <optional>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/pipeline/step_events.h"

namespace nbx {

// The waits before the second, third and fourth try.
inline constexpr std::array<std::chrono::seconds, 3> kRetryDelays{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};

// The error of a call's outcome; null when it succeeded.
template <class T>
Error* failureOf(Result<T>& outcome) {
  return outcome ? nullptr : &outcome.error();
}
template <class T>
Error* failureOf(Salvaged<T>& outcome) {
  return outcome.error ? &*outcome.error : nullptr;
}

// Which failures a call is asked again after.
enum class Resend {
  Transient,  // reads, polls, stops and cancels: any transient failure
  Unacted,    // requests that start work: only when the host surely did not act
};

// True when a call under `rule` is asked again after `error`.
inline bool sendsAgain(Resend rule, const Error& error) {
  switch (rule) {
    case Resend::Transient:
      return error.transient;
    case Resend::Unacted:
      return error.transient && error.unacted;
  }
  return false;
}

// Calls `call`, and again after each of kRetryDelays on `ctx`'s clock while
// it fails in a way `rule` sends again after, and returns the last outcome;
// each try asked again is reported to `report`. A token that has ended or
// ends during a wait ends the tries at once: the outcome then carries its
// error.
template <std::invocable Call>
std::invoke_result_t<Call&> withRetries(const Context& ctx, Call call,
                                        Resend rule = Resend::Transient,
                                        const RetryReport& report = {}) {
  std::invoke_result_t<Call&> outcome = call();
  int attempt = 1;
  for (const std::chrono::seconds delay : kRetryDelays) {
    Error* error = failureOf(outcome);
    if (error == nullptr || !sendsAgain(rule, *error)) {
      break;
    }
    if (std::optional<Error> ended = ctx.err()) {
      *error = *std::move(ended);  // the run's end, not the host's hiccup, ends the step
      break;
    }
    if (report.events != nullptr && report.events->retry) {
      report.events->retry(report.call, attempt++, *error);
    }
    if (Result<void> waited = ctx.sleepFor(delay); !waited) {
      *error = std::move(waited).error();
      break;
    }
    outcome = call();
  }
  return outcome;
}

}  // namespace nbx
