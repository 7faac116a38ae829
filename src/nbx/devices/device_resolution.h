// Resolving the pods a deployment request names: from the user's cached
// device list, refreshed from the bridge once when a pod is missing from it.
// Safe from any thread. Below the API and the runs, which both resolve pods.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/records/device.h"
#include "nbx/records/device_cache.h"

namespace nbx {

// Why a pod could not be resolved, with the text to show.
struct DeviceResolutionError {
  enum class Kind {
    RefreshFailed,  // the device list could not be fetched from the bridge
    NotBound,       // the user has no such supported pod
    Offline,
  };
  Kind kind;
  Error error;
};

// The pods of a deployment request in the order of `serials`, bound and
// online; the cache is refreshed once when any is missing from it.
[[nodiscard]] std::expected<std::vector<Device>, DeviceResolutionError> resolveDeploymentDevices(
    const Context& ctx, const HostBridge& bridge, DeviceCache& devices, std::string_view identity,
    const std::vector<std::string>& serials);

// One pod resolved the same way, which must also have a usable LAN address.
Result<Device> resolveDeploymentDevice(const Context& ctx, const HostBridge& bridge,
                                       DeviceCache& devices, std::string_view identity,
                                       std::string_view serial);

}  // namespace nbx
