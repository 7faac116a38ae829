// Fuzzes the request bodies the deployments API accepts: the create body
// (decoded strictly, then its tuning, pods and confirmed process IDs checked)
// and the rename body, each as the API reads it. Every answer the API would
// give for the body must be JSON that reads back.
//
// Input: one request body; both decoders get all of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "nbx/api/api_reply.h"
#include "nbx/api/deployment_request.h"
#include "nbx/catalog/deployment_settings.h"
#include "nbx/devices/conflicts.h"

namespace nbx::fuzz {
namespace {

// The answer body of a refused request; it carries texts made from the input
// (parser messages, quoted serial numbers and process IDs).
void requireReadableError(const Error& error) {
  require(isJSON(errorReply(400, error.text).body), "an error answer is valid JSON");
}

// The checks DeploymentsAPI::create makes before it asks the host, each one
// also after an earlier one failed.
void create(std::string_view body) {
  Result<DeployRequest> request = json::decode<DeployRequest>(body, json::Members::Strict);
  if (!request) {
    requireReadableError(request.error());
    return;
  }
  if (Result<DeploymentSettings> settings = normalizeDeploymentSettings(*request); !settings) {
    requireReadableError(settings.error());
  }
  if (Result<std::vector<std::string>> serials = deploymentSerialNumbers(*request); !serials) {
    requireReadableError(serials.error());
  } else {
    // The confirmation answers list the pods as the request named them.
    require(isJSON(json::encodeArray(*serials)), "the list of pods is valid JSON");
  }
  Result<std::vector<std::string>> confirmed = normalizeProcessIDs(request->protectedProcessIds);
  if (!confirmed) {
    requireReadableError(confirmed.error());
  } else {
    static_cast<void>(processIDSet(*confirmed));
  }
}

// The checks DeploymentsAPI::rename makes before it looks up the record.
void rename(std::string_view body) {
  Result<RenameRequest> request = json::decode<RenameRequest>(body, json::Members::Strict);
  if (!request) {
    requireReadableError(request.error());
    return;
  }
  static_cast<void>(codePointCount(trimSpace(request->deviceName)));
}

}  // namespace
}  // namespace nbx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = nbx::fuzz::asText(data, size);
  nbx::fuzz::create(body);
  nbx::fuzz::rename(body);
  return 0;
}
