#include "nbx/api/deployment_request.h"

#include <algorithm>

#include "base/text.h"
#include "nbx/catalog/deployment_mode.h"
#include "nbx/catalog/model.h"
#include "nbx/catalog/runtime_image.h"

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
    if (std::ranges::find(serials, serial) != serials.end()) {
      return fail(errorf("serial number {} is duplicated", quote(serial)));
    }
    serials.push_back(std::move(serial));
  }
  return serials;
}

DeploymentRecord newDeploymentRecord(const DeploymentSettings& settings,
                                     const DeployRequest& request, const Device& pod,
                                     std::string_view userID, std::string_view apiKey) {
  const std::int64_t archiveSize = runtimeImageDescriptor().size;
  DeploymentRecord fresh;
  fresh.DeviceName = pod.name;
  fresh.SerialNumber = pod.serialNumber;
  fresh.DeviceModel = pod.model;
  const std::string mode(trimSpace(request.mode));
  if (settings.preset) {
    // The run and later migrations fill in the mode's numbers.
    fresh.Mode = mode;
    fresh.MaxNumSeqs = mode == kModeSingleStream ? 1 : kMaxConcurrency;
  } else {
    fresh.Mode = isOneOf(mode, {kModeSingleStream, kModeMultiConcurrency, kModeCustom})
                     ? mode
                     : std::string(kModeCustom);
    fresh.MaxNumSeqs = settings.concurrency;
    fresh.Concurrency = settings.concurrency;
    fresh.ContextLength = settings.contextLength;
  }
  fresh.EstimatedMemoryBytes = kEstimatedMemoryBytes;
  fresh.MaxConcurrency = kMaxConcurrency;
  fresh.DiskUsageBytes = archiveSize;
  fresh.ReclaimableBytes = archiveSize;
  fresh.DiskUsageEstimated = true;
  fresh.Image = runtimeImageReference();
  fresh.Accessible = pod.online;
  fresh.StopExisting = request.stopExisting;
  fresh.StopProtected = request.stopProtected;
  fresh.ProtectedProcessIDs = request.protectedProcessIds;
  fresh.UserID = userID;
  setModelIdentity(fresh, apiKey);
  return fresh;
}

}  // namespace nbx
