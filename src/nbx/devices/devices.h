// Fetching the user's pods from the bridge. Stateless; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/records/device.h"

namespace nbx {

// The pod's model text names a supported model ("dora" or "r5000", any case).
bool isSupportedDevice(const HostDevice& device);

// The bridge's pod as a device: port 8005, not yet marked model-ready.
Device deviceFromHost(const HostDevice& device);

// The identity's supported pods in the bridge's order, not yet marked
// model-ready; empty (not an error) when none is supported. The bridge's
// error on failure.
Result<std::vector<Device>> fetchDevices(const Context& ctx, const HostBridge& bridge,
                                         std::string_view identity);

}  // namespace nbx
