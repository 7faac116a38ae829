// The bodies of the create and rename requests, a create's list of pods, and
// the queued record it makes (or makes of a reused one). Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "nbx/catalog/deployment_settings.h"
#include "nbx/records/device.h"
#include "nbx/records/record.h"

namespace nbx {

// The tuning members, then the pods and the user's confirmations.
struct DeployRequest : DeploymentSettingsInput {
  std::string serialNumber;
  std::vector<std::string> serialNumbers;
  // The user confirmed stopping this system's own (or the old debug) service.
  bool stopExisting = false;
  // The user confirmed stopping the protected services in protectedProcessIds.
  bool stopProtected = false;
  std::vector<std::string> protectedProcessIds;

  static constexpr auto jsonFields() {
    using R = DeployRequest;
    return std::tuple{json::field("serialNumber", &R::serialNumber),
                      json::field("serialNumbers", &R::serialNumbers),
                      json::field("mode", &R::mode),
                      json::field("concurrency", &R::concurrency),
                      json::field("contextLength", &R::contextLength),
                      json::field("parameters", &R::parameters),
                      json::field("maxNumSeqs", &R::maxNumSeqs),
                      json::field("maxModelLen", &R::maxModelLen),
                      json::field("stopExisting", &R::stopExisting),
                      json::field("stopProtected", &R::stopProtected),
                      json::field("protectedProcessIds", &R::protectedProcessIds)};
  }
};

// The body of a rename request.
struct RenameRequest {
  std::string deviceName;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("deviceName", &RenameRequest::deviceName)};
  }
};

// The pods of the request, trimmed, in order: `serialNumbers`, else the one
// `serialNumber`. Errors: none given, an empty entry, a repeated one.
Result<std::vector<std::string>> deploymentSerialNumbers(const DeployRequest& request);

// The deployment of `request` on `pod` for `userID`, before it is queued
// (queueNewDeployment) under its id. A preset keeps the numbers at 0 for the
// run to fill in, with the trimmed mode's sequence limit.
DeploymentRecord newDeploymentRecord(const DeploymentSettings& settings,
                                     const DeployRequest& request, const Device& pod,
                                     std::string_view userID, std::string_view apiKey);

}  // namespace nbx
