// Turns the overlapping ways a request states its tuning (mode, concurrency,
// context length, the free-form parameters object and the older names) into
// one concurrency and one context length, or a precise error. Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace nbx {

struct HttpRequest;

// The tuning members of a create request; an absent integer counts as 0.
struct DeploymentSettingsInput {
  std::string mode;
  std::int64_t concurrency = 0;
  std::int64_t contextLength = 0;
  std::optional<std::map<std::string, json::RawJson>> parameters;
  std::int64_t maxNumSeqs = 0;
  std::int64_t maxModelLen = 0;
};

struct DeploymentSettings {
  std::int64_t concurrency = 0;
  std::int64_t contextLength = 0;
  // Only a mode was stated: the record keeps 0 for both numbers and the
  // mode's sequence limit.
  bool preset = false;
};

// The whole-number value of parameters[key]: 8, 8.0 and 1e3 count; strings,
// fractions, booleans, null, objects and lists do not. A whole number beyond
// the 64-bit range is clamped to it, so the range checks reject it.
std::optional<std::int64_t> parameterInteger(
    const std::optional<std::map<std::string, json::RawJson>>& parameters, const std::string& key);

Result<DeploymentSettings> normalizeDeploymentSettings(const DeploymentSettingsInput& request);

// The context length a pre-deployment check asks about: the query parameter
// contextLength (else maxModelLen), 265000 when both are blank.
Result<std::int64_t> requestedContextLength(const HttpRequest& request);

}  // namespace nbx
