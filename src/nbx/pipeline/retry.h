// One-shot bridge calls of a run are repeated while they fail transiently:
// a busy host app or a restarting proxy must not end a deployment that took
// hours. Asking again is safe for every call a run makes: a second prepare or
// load request for the same archive is the host's to reuse, and deploying
// the same compose document twice leaves one service.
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

// Calls `call`, and again after each of kRetryDelays on `ctx`'s clock while
// it fails transiently, and returns the last outcome. A token that has ended
// or ends during a wait ends the tries at once: the outcome then carries its
// error.
template <std::invocable Call>
std::invoke_result_t<Call&> withRetries(const Context& ctx, Call call) {
  std::invoke_result_t<Call&> outcome = call();
  for (const std::chrono::seconds delay : kRetryDelays) {
    Error* error = failureOf(outcome);
    if (error == nullptr || !error->transient) {
      break;
    }
    if (std::optional<Error> ended = ctx.err()) {
      *error = *std::move(ended);  // the run's end, not the host's hiccup, ends the step
      break;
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
