#include "nbx/progress/startup_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "base/text.h"

namespace nbx {
namespace {

// How long each startup phase usually runs. The time curve walks the phases
// before the health check back to back, so "loading_weights" is expected from
// 30 s to 180 s, and so on.
struct PhaseTiming {
  std::string_view stage;
  double expectedSeconds;
};
constexpr PhaseTiming kCurvePhases[] = {
    {kStageStarting, 30},
    {kStageLoadingWeights, 150},
    {kStageInitializingKv, 420},
    {kStageCompilingKernels, 600},
};
constexpr double kHealthCheckExpectedSeconds = 300;
constexpr int kCurveHealthCheckPhase = 50;  // shown once the curve has run out

// Estimated phase percents stop short of the end: only the host says a phase
// is done.
constexpr std::int64_t kEstimateCeiling = 95;

double expectedSeconds(std::string_view phase) {
  if (phase == kStageHealthCheck) {
    return kHealthCheckExpectedSeconds;
  }
  for (const PhaseTiming& p : kCurvePhases) {
    if (p.stage == phase) {
      return p.expectedSeconds;
    }
  }
  return kCurvePhases[0].expectedSeconds;
}

double seconds(std::chrono::nanoseconds d) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  return static_cast<double>(d.count() / kPerSecond) +
         static_cast<double>(d.count() % kPerSecond) / 1e9;
}

// True when the status already is one of our estimates.
bool isEstimate(const HostServiceDeployStatus& status) {
  return status.estimated || status.status == kServiceStatusEstimated;
}

}  // namespace

bool serviceDeployStatusTerminal(const HostServiceDeployStatus& status) {
  return isOneOf(normalizedWord(status.stage), {kStageCompleted, kStageFailed, kStageCanceled}) ||
         isOneOf(normalizedWord(status.status), {kServiceStatusComplete, kServiceStatusFailed,
                                                 kServiceStatusCanceled, kServiceStatusError});
}

StageProgress estimatedServiceProgress(std::chrono::nanoseconds elapsed) {
  const double t = std::max(seconds(elapsed), 0.0);
  double phaseStart = 0;
  for (const PhaseTiming& p : kCurvePhases) {
    if (t < phaseStart + p.expectedSeconds) {
      const int phase = static_cast<int>((t - phaseStart) / p.expectedSeconds * 100);
      const StartupStageDefaults defaults = startupStageDefaults(p.stage);
      return {.stage = std::string(p.stage),
              .message = std::string(defaults.message),
              .progress = overallPercent(defaults.window, phase),
              .phaseProgress = phase};
    }
    phaseStart += p.expectedSeconds;
  }
  const StartupStageDefaults defaults = startupStageDefaults(kStageHealthCheck);
  return {.stage = std::string(kStageHealthCheck),
          .message = std::string(defaults.message),
          .progress = overallPercent(defaults.window, kCurveHealthCheckPhase),
          .phaseProgress = kCurveHealthCheckPhase};
}

HostServiceDeployStatus estimatedStartupStatus(std::string serviceId, StageProgress estimate) {
  return {.serviceId = std::move(serviceId),
          .stage = std::move(estimate.stage),
          .status = std::string(kServiceStatusEstimated),
          .progress = estimate.progress,
          .aggregateProgress = true,
          .phaseProgress = estimate.phaseProgress,
          .estimated = true,
          .message = std::move(estimate.message)};
}

HostServiceDeployStatus estimatedServiceStatus(std::chrono::nanoseconds elapsed,
                                               std::string serviceId) {
  return estimatedStartupStatus(std::move(serviceId), estimatedServiceProgress(elapsed));
}

std::string_view explicitServiceStartupPhase(std::string_view stage,
                                             std::string_view lowerCasedHint) {
  const std::string word = normalizedWord(stage);
  for (std::string_view named :
       {kStageHealthCheck, kStageInitializingKv, kStageLoadingWeights, kStageCompilingKernels}) {
    if (word == named) {
      return named;
    }
  }
  if (containsAny(lowerCasedHint, {"weight", "safetensor", "checkpoint"})) {
    return kStageLoadingWeights;
  }
  if (containsAny(lowerCasedHint, {"kv", "cache"})) {
    return kStageInitializingKv;
  }
  if (containsAny(lowerCasedHint, {"compile", "triton", "flashinfer", "cuda"})) {
    return kStageCompilingKernels;
  }
  return {};
}

HostServiceDeployStatus estimatedExplicitServiceProgress(std::string_view phase,
                                                         std::chrono::nanoseconds elapsed,
                                                         HostServiceDeployStatus status) {
  // Start from what the host last reported, and from at least 1 so the phase
  // shows as begun.
  std::int64_t base = std::clamp<std::int64_t>(status.phaseProgress, 0, 100);
  if (base == 0) {
    base = 1;
  }
  const double share = std::clamp(seconds(elapsed) / expectedSeconds(phase), 0.0, 1.0);
  const std::int64_t phasePercent =
      std::min(base + static_cast<std::int64_t>(
                          std::trunc(share * static_cast<double>(kEstimateCeiling - base))),
               kEstimateCeiling);
  const StartupStageDefaults defaults = startupStageDefaults(phase);

  status.stage = phase;
  status.status = kServiceStatusEstimated;
  status.progress =
      std::min(overallPercent(defaults.window, std::max<std::int64_t>(phasePercent, 0)), 99);
  status.aggregateProgress = true;
  status.phaseProgress = phasePercent;
  status.estimated = true;
  status.message = defaults.message;
  return status;
}

std::string startupHint(const HostServiceDeployStatus& status) {
  return normalizedWord(status.message + " " + status.currentLayer);
}

CoarseEstimate coarseServiceProgressEstimate(std::chrono::nanoseconds elapsed,
                                             HostServiceDeployStatus status) {
  // A finished service is passed on as the host reports it: an estimate would
  // turn a failure or a completion back into a running phase.
  if (serviceDeployStatusTerminal(status)) {
    return {.replaced = false, .status = std::move(status)};
  }
  // The host's own unified progress.
  if (status.aggregateProgress && !isEstimate(status)) {
    return {.replaced = false, .status = std::move(status)};
  }
  // The image pull reports real byte counts.
  if (status.stage == kStagePulling && (status.total > 0 || status.current > 0)) {
    return {.replaced = false, .status = std::move(status)};
  }
  if (const std::string_view phase = explicitServiceStartupPhase(status.stage, startupHint(status));
      !phase.empty()) {
    // Above 10 % the host's own percent for the phase is trusted.
    if (!isEstimate(status) && status.phaseProgress > 10) {
      return {.replaced = false, .status = std::move(status)};
    }
    return {.replaced = true,
            .status = estimatedExplicitServiceProgress(phase, elapsed, std::move(status))};
  }
  if (status.stage == kStageStarting || status.stage == kStageWaiting) {
    return {.replaced = true, .status = estimatedServiceStatus(elapsed, status.serviceId)};
  }
  return {.replaced = false, .status = std::move(status)};
}

}  // namespace nbx
