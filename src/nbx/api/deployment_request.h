// The bodies of the create and rename requests, and a create's list of pods.
// Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "nbx/catalog/deployment_settings.h"
#include "nbx/records/transitions.h"

namespace nbx {

// The create request: what each deployment is made of (the tuning members
// and the user's confirmations), then the pods.
struct DeployRequest : CreateTerms {
  std::string serialNumber;
  std::vector<std::string> serialNumbers;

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

}  // namespace nbx
