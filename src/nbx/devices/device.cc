#include "nbx/devices/device.h"

#include <arpa/inet.h>

#include "base/text.h"
#include "nbx/catalog/model.h"

namespace nbx {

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
  unsigned char address[16];
  return inet_pton(AF_INET, device.ip.c_str(), address) == 1 ||
         inet_pton(AF_INET6, device.ip.c_str(), address) == 1;
}

}  // namespace nbx
