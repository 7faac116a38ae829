// What the image download and the image load share: the host runs each as a
// job that the service polls once a second and cancels when its deployment
// is cancelled. Free functions; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace nbx {

// How often a running host job is polled.
inline constexpr std::chrono::seconds kHostJobPollInterval{1};
// The limit of the cancel call sent for a job when its deployment is
// cancelled; it runs on a fresh token, since the deployment's has fired.
inline constexpr std::chrono::seconds kHostJobCancelTimeout{5};

// Sends `cancelJob` once, on a fresh token of its own, when `ctx` has ended:
// the host job must not go on for a deployment that is gone. Its outcome is
// ignored. Returns `ctx`'s error, or nothing while `ctx` is live.
std::optional<Error> cancelHostJobIfEnded(
    const Context& ctx, const std::function<void(const Context& fresh)>& cancelJob);

}  // namespace nbx
