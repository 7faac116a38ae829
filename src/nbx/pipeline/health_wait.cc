/*
 * Probes the model API through the host until it lists a model, and reports the elapsed time after
 * each miss. A failed probe does not end the wait, whatever its error: only a listed model or the
 * end of the token during the sleep does.
 */
#include "nbx/pipeline/health_wait.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "nbx/catalog/model.h"

namespace nbx {

namespace {

// The model list the model API answers with; only the entries count.
struct ModelListEntry {
  std::string id;
  static constexpr auto jsonFields() { return std::tuple{json::field("id", &ModelListEntry::id)}; }
};
struct ModelList {
  std::vector<ModelListEntry> data;
  static constexpr auto jsonFields() { return std::tuple{json::field("data", &ModelList::data)}; }
};

}  // namespace

HealthRequest modelListProbe() {
  return {.port = kModelAPIPort, .path = std::string(kModelHealthPath)};
}

bool listsAModel(const HealthResponse& answer) {
  if (!answer.healthy) {
    return false;
  }
  // A body that does not decode, such as plain text from a server still starting, counts as not
  // ready and not as an error.
  Result<ModelList> models = json::decode<ModelList>(answer.body, json::Members::Lenient);
  return models && !models->data.empty();
}

Result<void> waitHealthyWithProgress(const Context& ctx, const HostBridge& bridge,
                                     std::string_view serial, std::string_view userID,
                                     const ElapsedFn& onWaiting) {
  const Clock& clock = ctx.clock();
  const Clock::TimePoint began = clock.now();
  const HealthRequest probe = modelListProbe();
  for (Clock::TimePoint next = began;;) {
    Result<HealthResponse> answer = bridge.probeServiceHealth(ctx, serial, probe, userID);
    if (answer && listsAModel(*answer)) {
      return {};
    }
    if (onWaiting) {
      onWaiting(clock.now() - began);
    }
    // Counted from the previous due time, not from now, so the time a probe takes does not stretch
    // the interval: probes are due at 0, 2, 4 s and so on.
    next += kHealthProbeInterval;
    if (Result<void> waited = ctx.sleepUntil(next); !waited) {
      return waited;
    }
  }
}

}  // namespace nbx
