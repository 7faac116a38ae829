// Waiting for the started model service to answer.
//
// Thread rule: a free function on the calling run's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "nbx/bridge/host_bridge.h"

namespace nbx {

// How often the model API is probed while the service starts.
inline constexpr std::chrono::seconds kHealthProbeInterval{2};

// The probe of the model API: its model list on the model server's port.
HealthRequest modelListProbe();

// True when the probe's answer lists at least one model: the model answers.
bool listsAModel(const HealthResponse& answer);

// Receives the time since the health wait began, after each failed probe.
using ElapsedFn = std::function<void(std::chrono::nanoseconds)>;

// Probes the model API on the pod every kHealthProbeInterval until it lists
// at least one model; the token's error when the token ends first.
Result<void> waitHealthyWithProgress(const Context& ctx, const HostBridge& bridge,
                                     std::string_view serial, std::string_view userID,
                                     const ElapsedFn& onWaiting);

}  // namespace nbx
