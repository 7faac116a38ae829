/*
 * Fetches an identity's pods through the bridge, keeps the supported ones and converts them to
 * Device values. Nothing is cached here; callers store the list themselves.
 */
#include "nbx/devices/devices.h"

#include "base/text.h"
#include "nbx/catalog/model.h"

namespace nbx {

bool isSupportedDevice(const HostDevice& device) {
  // Lower-casing first lets a substring match ignore case, so "DORA-X" passes.
  const std::string model = asciiLower(device.model);
  return model.find("dora") != std::string::npos || model.find("r5000") != std::string::npos;
}

Device deviceFromHost(const HostDevice& device) {
  // The port is the fixed model API port, not a value from the host, and modelReady starts false
  // because the host data copied here does not set it.
  return {.serialNumber = device.serialNumber,
          .name = device.name,
          .model = device.model,
          .ip = device.ip,
          .port = kModelAPIPort,
          .agentPort = device.agentPort,
          .online = device.online,
          .modelReady = false,
          .lastError = device.lastError};
}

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
