/*
 * Reduces a request's tuning to one concurrency and one context length through a fixed chain:
 * values from the parameters object are merged into the direct members, then the mode is checked,
 * then the older names and the defaults fill what is still 0, and the range checks come last.
 * Throughout, 0 means not stated. The query variant for the pre-deployment check reads text
 * instead and shares only the context bounds and default.
 */
#include "nbx/catalog/deployment_settings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/http_server.h"
#include "base/text.h"
#include "nbx/catalog/deployment_mode.h"
#include "nbx/catalog/model.h"

namespace nbx {

namespace {

bool inRange(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value >= low && value <= high;
}

// Adopts parameters[key] into `value` unless `value` already holds another
// number; `conflict` names the clash.
Result<void> adoptParameter(const std::optional<std::map<std::string, json::RawJson>>& parameters,
                            const std::string& key, std::int64_t& value,
                            std::string_view conflict) {
  const std::optional<std::int64_t> stated = parameterInteger(parameters, key);
  if (!stated) {
    return {};
  }
  // A stated 0 also clashes with a nonzero value: concurrency 4 with parameters.concurrency 0
  // fails, while 0 with 0 stays unstated.
  if (value != 0 && value != *stated) {
    return fail(errorf("{}", conflict));
  }
  value = *stated;
  return {};
}

}  // namespace

std::optional<std::int64_t> parameterInteger(
    const std::optional<std::map<std::string, json::RawJson>>& parameters, const std::string& key) {
  if (!parameters) {
    return std::nullopt;
  }
  const auto found = parameters->find(key);
  if (found == parameters->end() || found->second.text.empty()) {
    return std::nullopt;
  }
  // Malformed text yields a discarded value instead of an exception; it is no number, so it ends
  // as nullopt below.
  const nlohmann::json value =
      nlohmann::json::parse(found->second.text, nullptr, /*allow_exceptions=*/false);
  if (value.is_number_integer()) {
    // The parser keeps non-negative integers unsigned, so 9223372036854775808 would turn negative
    // in the signed read without this clamp.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return value.get<std::int64_t>();
  }
  if (!value.is_number_float()) {
    return std::nullopt;
  }
  const double number = value.get<double>();
  if (!std::isfinite(number) || std::trunc(number) != number) {
    return std::nullopt;
  }
  // The literal is 2^63, the first double past the int64 range; casting it or anything larger
  // would be undefined. Integers too long for 64 bits also arrive here as doubles.
  if (number >= 9.2233720368547758e18) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (number <= -9.2233720368547758e18) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(number);
}

Result<DeploymentSettings> normalizeDeploymentSettings(const DeploymentSettingsInput& request) {
  std::int64_t concurrency = request.concurrency;
  std::int64_t contextLength = request.contextLength;
  if (Result<void> r = adoptParameter(request.parameters, "concurrency", concurrency,
                                      "concurrency conflicts with parameters.concurrency");
      !r) {
    return fail(r.error());
  }
  if (Result<void> r = adoptParameter(request.parameters, "contextLength", contextLength,
                                      "contextLength conflicts with parameters.contextLength");
      !r) {
    return fail(r.error());
  }
  // Compared with the value adopted just above, so contextLength 128000 and maxModelLen 320000
  // inside parameters conflict even when the direct member is 0.
  if (Result<void> r = adoptParameter(request.parameters, "maxModelLen", contextLength,
                                      "contextLength conflicts with parameters.maxModelLen");
      !r) {
    return fail(r.error());
  }
  const DeploymentMode mode(trimSpace(request.mode));
  if (!mode.id().empty() && !mode.Valid()) {
    return fail(errorf("unsupported deployment mode"));
  }
  // Tested before the older names are read, so mode custom with maxModelLen 128000 still yields
  // 265000 and preset.
  if (concurrency == 0 && contextLength == 0 && !mode.id().empty()) {
    return DeploymentSettings{mode.MaxNumSeqs(), kDefaultContextLength, true};
  }
  if (concurrency == 0) {
    concurrency = request.maxNumSeqs;
  }
  if (contextLength == 0) {
    contextLength = request.maxModelLen;
  }
  const bool singleStream = mode.id() == kModeSingleStream;
  if (concurrency == 0) {
    concurrency = singleStream ? kMinConcurrency : kMaxConcurrency;
  }
  if (contextLength == 0) {
    contextLength = kDefaultContextLength;
  }
  // Placed ahead of the range check so that single-stream with 9 reports the mode's rule. An older
  // maxNumSeqs of 4 fails here too once a context length is stated.
  if (singleStream && concurrency != 1) {
    return fail(errorf("single-stream mode requires concurrency=1"));
  }
  if (!inRange(concurrency, kMinConcurrency, kMaxConcurrency)) {
    return fail(errorf("concurrency must be between 1 and {}", kMaxConcurrency));
  }
  if (!inRange(contextLength, kMinContextLength, kMaxContextLength)) {
    return fail(errorf("context length must be between {} and {} tokens", kMinContextLength,
                       kMaxContextLength));
  }
  return DeploymentSettings{concurrency, contextLength, false};
}

Result<std::int64_t> requestedContextLength(const HttpRequest& request) {
  std::string text(trimSpace(request.queryValue("contextLength")));
  if (text.empty()) {
    text = trimSpace(request.queryValue("maxModelLen"));
  }
  if (text.empty()) {
    return kDefaultContextLength;
  }
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  // from_chars takes a leading minus but no plus, so the plus is skipped by hand. The digits test
  // then refuses "+-5", which would otherwise parse as -5; a number too large for 64 bits fails
  // through ec, with the not-an-integer error.
  const auto [end, ec] =
      std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), value);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      ec != std::errc() || end != text.data() + text.size()) {
    return fail(errorf("contextLength must be an integer"));
  }
  if (!inRange(value, kMinContextLength, kMaxContextLength)) {
    return fail(errorf("contextLength must be between {} and {} tokens", kMinContextLength,
                       kMaxContextLength));
  }
  return value;
}

}  // namespace nbx
