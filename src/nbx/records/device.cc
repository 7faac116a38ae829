/*
 * Answers two questions about a device from its own fields alone.
 */
#include "nbx/records/device.h"

#include "base/text.h"
#include "base/url.h"

namespace nbx {

// A name that is kept is returned untrimmed.
std::string Device::NameOrSerial() const { return trimSpace(name).empty() ? serialNumber : name; }

bool hasUsableLANAddress(const Device& device) {
  if (!device.online) {
    return false;
  }
  return isIPAddress(device.ip);
}

}  // namespace nbx
