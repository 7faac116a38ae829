#include "nbx/devices/devices.h"

namespace nbx {

Result<std::vector<Device>> fetchDevices(const Context& ctx, const HostBridge& bridge,
                                         std::string_view identity) {
  Result<std::vector<HostDevice>> hostDevices = bridge.fetchHostDevices(ctx, identity);
  if (!hostDevices) {
    return fail(std::move(hostDevices).error());
  }
  std::vector<Device> supported;
  for (const HostDevice& device : *hostDevices) {
    if (isSupportedDevice(device)) {
      supported.push_back(deviceFromHost(device));
    }
  }
  return supported;
}

}  // namespace nbx
