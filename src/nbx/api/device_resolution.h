// Resolving the pods a deployment request names: from the user's cached
// device list, refreshed from the bridge once when a pod is missing from it.
// Safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/devices/device.h"
#include "nbx/records/deployment_state.h"

namespace nbx {

// An error with the HTTP status an action answers it with.
struct StatusError {
  int status = 500;
  Error error;
};

// The pods of a deployment request in the order of `serials`, bound and
// online; the cache is refreshed once when any is missing from it.
// Failures: 502 refresh failed, 404 not bound or unsupported, 409 offline.
[[nodiscard]] std::expected<std::vector<Device>, StatusError> resolveDeploymentDevices(
    const Context& ctx, const HostBridge& bridge, DeploymentState& state, std::string_view identity,
    const std::vector<std::string>& serials);

// One pod resolved the same way, which must also have a usable LAN address.
Result<Device> resolveDeploymentDevice(const Context& ctx, const HostBridge& bridge,
                                       DeploymentState& state, std::string_view identity,
                                       std::string_view serial);

}  // namespace nbx
