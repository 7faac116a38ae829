// The time limits of the runs.
//
// Thread rule: a plain value.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace nbx {

// The time limits of the runs, measured on the clock of the runner's `stop`.
struct RunLimits {
  // A whole run.
  Clock::Duration runDeadline = std::chrono::hours(6);
  // One service start: deploy, startup and health wait together; zero or
  // less: no limit of its own.
  Clock::Duration serviceStartTimeout = std::chrono::minutes(20);
  // How long each startup phase stays on the record at least, so that phases
  // the host skips through are still seen.
  Clock::Duration phaseDwell = std::chrono::milliseconds(2500);
  // A host job whose bytes, percent and phase stay the same this long is
  // cancelled and started again; zero or less: never.
  Clock::Duration stallLimit = std::chrono::minutes(30);
  // How often the watch probes a succeeded record's model; zero or less:
  // no watch.
  Clock::Duration watchInterval = std::chrono::seconds(30);
  // How long a model may not answer before the watch restarts it; zero or
  // less: never.
  Clock::Duration healAfter = std::chrono::minutes(20);
};

}  // namespace nbx
