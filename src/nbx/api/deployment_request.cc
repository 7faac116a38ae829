/*
 * Turns the two ways a request can name its pods into one ordered list, or fails at the first bad
 * entry.
 */
#include "nbx/api/deployment_request.h"

#include <algorithm>

#include "base/text.h"

namespace nbx {

Result<std::vector<std::string>> deploymentSerialNumbers(const DeployRequest& request) {
  std::vector<std::string> input = request.serialNumbers;
  if (input.empty()) {
    if (trimSpace(request.serialNumber).empty()) {
      return fail(errorf("serialNumber or serialNumbers is required"));
    }
    input.push_back(request.serialNumber);
  }
  std::vector<std::string> serials;
  for (const std::string& entry : input) {
    std::string serial(trimSpace(entry));
    if (serial.empty()) {
      return fail(errorf("serialNumbers cannot contain an empty value"));
    }
    // Compares trimmed values, so "A1" and " A1 " count as a repeat; the linear search lets the
    // list keep the request's order.
    if (std::ranges::find(serials, serial) != serials.end()) {
      return fail(errorf("serial number {} is duplicated", quote(serial)));
    }
    serials.push_back(std::move(serial));
  }
  return serials;
}

}  // namespace nbx
