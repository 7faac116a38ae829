// Deploying the model service on a pod: one long bridge request, with the
// host's deploy progress polled once a second while it is open and handed to
// a callback, or a time-based estimate when the host has nothing to show.
//
// Thread rule: free functions. The request runs on a thread of its own; the
// polls and every callback run on the calling thread, one after another.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "nbx/bridge/host_bridge.h"

namespace nbx {

// Receives each startup status; an empty function receives nothing.
using ServiceProgressFn = std::function<void(const HostServiceDeployStatus&)>;

// How often the deploy progress is polled while the request is open.
inline constexpr std::chrono::seconds kDeployProgressInterval{1};

// The deploy request the runs send: the model service with `compose`, its
// folder overwritten, no forced re-creation.
DeployServiceRequest modelServiceDeployRequest(std::string compose);

// One progress query and, when it yields something to show, one call of
// `onProgress` (the host's status, or its coarse estimate for `elapsed`).
// False when the query failed, or found the service finished while
// `final` is false: a finished status is passed on only after the request.
bool emitServiceDeployProgress(const Context& ctx, const HostBridge& bridge,
                               std::string_view serial, std::string_view userID,
                               std::chrono::nanoseconds elapsed, bool final,
                               const ServiceProgressFn& onProgress);

// Sends the deploy request and follows its progress until it returns: the
// request's own outcome after one last progress hand-off, or the token's
// error as soon as the token ends (the request then ends with it).
Result<void> deployServiceWithProgress(const Context& ctx, const HostBridge& bridge,
                                       std::string_view serial, std::string_view userID,
                                       const ServiceProgressFn& onProgress,
                                       const DeployServiceRequest& request);

}  // namespace nbx
