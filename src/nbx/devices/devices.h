// Fetching the user's pods from the bridge. Stateless; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/devices/device.h"

namespace nbx {

// The identity's supported pods in the bridge's order, not yet marked
// model-ready; empty (not an error) when none is supported. The bridge's
// error on failure.
Result<std::vector<Device>> fetchDevices(const Context& ctx, const HostBridge& bridge,
                                         std::string_view identity);

}  // namespace nbx
