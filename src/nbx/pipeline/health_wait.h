// Waiting for the started model service to answer, and explaining a start
// that failed or took too long, after stopping the half-started service so
// that the pod's GPU memory is freed.
//
// Thread rule: free functions on the calling run's thread; the record is
// changed only through the deployment state, never with a bridge call under
// its lock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/records/deployment_state.h"

namespace nbx {

// How often the model API is probed while the service starts.
inline constexpr std::chrono::seconds kHealthProbeInterval{2};
// The limit of the stop of a failed start, and of the query for its reason;
// both run on fresh tokens, since the start's may have ended.
inline constexpr std::chrono::seconds kFailedStartStopTimeout{120};
inline constexpr std::chrono::seconds kFailedStartDetailTimeout{5};
// The start limit shown when none is set.
inline constexpr std::chrono::minutes kDefaultServiceStartTimeout{20};

// Receives the time since the health wait began, after each failed probe.
using ElapsedFn = std::function<void(std::chrono::nanoseconds)>;

// Probes the model API on the pod every kHealthProbeInterval until it lists
// at least one model; the token's error when the token ends first.
Result<void> waitHealthyWithProgress(const Context& ctx, const HostBridge& bridge,
                                     std::string_view serial, std::string_view userID,
                                     const ElapsedFn& onWaiting);

// True when the run goes on but the start token's limit has passed.
bool serviceStartTimedOut(const Context& runCtx, const Context& startCtx);

// The start limit as users read it: "20 分钟" for whole minutes, else the
// compact duration ("1m30s").
std::string serviceStartTimeoutText(std::chrono::nanoseconds limit);

// True when `status` is the finished record of the start that began at
// `startedAt` (both its times at most 30 s before it), not of an older one.
bool serviceProgressBelongsToDeployment(const Time& startedAt,
                                        const HostServiceDeployStatus& status);

// The most specific reason for a failed start: the host's own error for this
// start when it has one, else `error`'s text, else the generic text.
std::string serviceStartFailureDetail(const Clock& clock, const HostBridge& bridge,
                                      std::string_view serial, std::string_view userID,
                                      const std::optional<Error>& error, const Time& startedAt);

// What a start that failed with `error` tells the user. Unless the start was
// cancelled, the record shows the stop while the service is stopped; the
// text then says the service was stopped (and why the stop failed, if it
// did). Only a start that used up its own limit, or a run that reached its
// limit, says so; any other failed start says it failed. A cancelled start
// returns only the detail and changes nothing.
std::string serviceStartFailure(DeploymentState& state, const HostBridge& bridge,
                                const std::string& recordID, const Context& runCtx,
                                const Context& startCtx, std::string_view serial,
                                std::string_view userID, const Time& startedAt,
                                const std::optional<Error>& error,
                                std::chrono::nanoseconds serviceStartTimeout);

}  // namespace nbx
