/*
 * Shows startup phases in a fixed order and keeps each new one up for a minimum dwell before the
 * next replaces it. Publish works out a status's phase, passes statuses without one straight to
 * the callback and gives the rest to publishStartup, which drops backward steps and fills in
 * skipped phases. Finish takes the same path to health_check. lastStage, lastAt and serviceID
 * carry over between calls, and mu stays locked during the waits, so concurrent calls take turns.
 */
#include "nbx/progress/startup_sequencer.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "nbx/progress/aggregation.h"
#include "nbx/progress/percent.h"
#include "nbx/progress/startup_estimate.h"

namespace nbx {

namespace {

// 1-based position of a phase word in the fixed order; 0 for any other word.
std::size_t phaseIndex(std::string_view stage) {
  const auto found = std::ranges::find(kStartupPhases, stage);
  return found == kStartupPhases.end() ? 0 : (found - kStartupPhases.begin()) + 1;
}

}  // namespace

std::string startupStageName(std::string_view stage) {
  std::string word = normalizedWord(stage);
  return phaseIndex(word) > 0 ? word : std::string();
}

std::string sequencedStartupStage(const HostServiceDeployStatus& status) {
  if (std::string named = startupStageName(status.stage); !named.empty()) {
    return named;
  }
  const std::string statusWord = normalizedWord(status.status);
  const std::string stageWord = normalizedWord(status.stage);
  // Failures leave before the hint lookup below; otherwise a message such as "CUDA error" would
  // count as kernel compilation and be sequenced instead of passed on at once.
  if (isOneOf(statusWord, {"failed", "error", "canceled", "cancelled"}) ||
      isOneOf(stageWord, {"error", "failed", "canceled", "cancelled"})) {
    return {};
  }
  if (isOneOf(stageWord, {"ready", "waiting", "complete", "completed", "succeeded"}) ||
      isOneOf(statusWord, {"complete", "completed", "succeeded"})) {
    return std::string(kStageHealthCheck);
  }
  return std::string(explicitServiceStartupPhase(status.stage, startupHint(status)));
}

HostServiceDeployStatus startupPhaseStatusFrom(std::string_view stage, std::int64_t phasePercent,
                                               const HostServiceDeployStatus& base) {
  const int phase = clampPercent(phasePercent);
  const StartupStageDefaults defaults = startupStageDefaults(stage);
  // Even a phase percent of 100 gives at most 99 overall. Of the base status, only the service id
  // and start time are carried over.
  HostServiceDeployStatus status = estimatedStartupStatus(
      base.serviceId, {.stage = std::string(stage),
                       .message = std::string(defaults.message),
                       .progress = std::min(overallPercent(defaults.window, phase), 99),
                       .phaseProgress = phase});
  status.startedAt = base.startedAt;
  return status;
}

StartupPhaseSequencer::StartupPhaseSequencer(Context ctx, Clock::Duration dwell, EmitFn emit)
    : ctx_(std::move(ctx)), dwell_(dwell), emit_(std::move(emit)) {}

void StartupPhaseSequencer::Publish(const HostServiceDeployStatus& status) {
  if (!emit_) {
    return;
  }
  MutexLock lock(mu);
  if (!status.serviceId.empty()) {
    serviceID = status.serviceId;
  }
  const std::string stage = sequencedStartupStage(status);
  if (phaseIndex(stage) == 0) {
    emit_(status);  // pulls, failures and other stages pass through at once
    return;
  }
  publishStartup(stage, status);
}

bool StartupPhaseSequencer::Finish() {
  if (!emit_) {
    return true;
  }
  MutexLock lock(mu);
  HostServiceDeployStatus last = startupPhaseStatusFrom(kStageHealthCheck, 100, {});
  last.serviceId = serviceID;
  publishStartup(sequencedStartupStage(last), last);
  // "health_check" stays visible for at least one dwell before the run ends.
  return waitForMinimumDwell();
}

bool StartupPhaseSequencer::waitForMinimumDwell() {
  // lastAt is unset until a phase has been emitted, so the first one appears without delay.
  if (!lastAt || ctx_.clock().now() >= *lastAt + dwell_) {
    return true;  // nothing to wait for, even on an ended token
  }
  return ctx_.sleepUntil(*lastAt + dwell_).has_value();
}

void StartupPhaseSequencer::publishStartup(const std::string& stage,
                                           const HostServiceDeployStatus& status) {
  const std::size_t next = phaseIndex(stage);
  const std::size_t last = phaseIndex(lastStage);
  if (last > 0 && next < last) {
    return;  // the display never moves back
  }
  if (next == last) {
    emit_(status);  // the same phase: no dwell, and its time keeps running
    return;
  }
  // Going from position 1 to 4 emits positions 2 and 3 first, each after its own dwell; the index
  // is one lower because positions count from 1.
  for (std::size_t skipped = last + 1; skipped < next; ++skipped) {
    // Stopping here leaves lastStage at the last phase emitted, so a later call continues from
    // there.
    if (!waitForMinimumDwell()) {
      return;
    }
    emitSynthetic(kStartupPhases[skipped - 1], status);
  }
  if (!waitForMinimumDwell()) {
    return;
  }
  emitCurrent(stage, status);
}

void StartupPhaseSequencer::emitSynthetic(std::string_view stage,
                                          const HostServiceDeployStatus& status) {
  emitCurrent(stage, startupPhaseStatusFrom(stage, stage == kStageStarting ? 0 : 1, status));
}

void StartupPhaseSequencer::emitCurrent(std::string_view stage, HostServiceDeployStatus status) {
  // The resolved phase replaces the host's word, so a "completed" status is shown as health_check.
  status.stage = stage;
  if (status.serviceId.empty()) {
    status.serviceId = serviceID;
  }
  emit_(status);
  lastStage = stage;
  // Read after the callback returns, so time spent inside it does not shorten the dwell.
  lastAt = ctx_.clock().now();
}

}  // namespace nbx
