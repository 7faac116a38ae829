/*
 * Maps a pod reported by the host to the Device used for deployments, and answers small questions
 * about it: which label to show, whether its model is supported and whether it can be reached.
 */
#include "nbx/devices/device.h"

#include "base/text.h"
#include "base/url.h"
#include "nbx/catalog/model.h"

namespace nbx {

// A blank name falls back to the serial number, but a usable name is returned untrimmed.
std::string Device::NameOrSerial() const { return trimSpace(name).empty() ? serialNumber : name; }

bool isSupportedDevice(const HostDevice& device) {
  const std::string model = asciiLower(device.model);
  return model.find("dora") != std::string::npos || model.find("r5000") != std::string::npos;
}

Device deviceFromHost(const HostDevice& device) {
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

bool hasUsableLANAddress(const Device& device) {
  if (!device.online) {
    return false;
  }
  return isIPAddress(device.ip);
}

}  // namespace nbx
