// Shows the model server's startup phases in their fixed order, each for at
// least a minimum time, never going back: statuses that skip a phase get the
// missing phases filled in with synthetic statuses, and statuses of an earlier
// phase are dropped. One sequencer serves one deployment run.
//
// Thread rule: Publish and Finish may be called from any thread; they are
// serialised, dwell waits included, so emissions never interleave. The emit
// callback runs on the publishing thread while the sequencer's lock is held:
// it must not call back into the sequencer (it may take locks that are never
// held around a call into the sequencer, such as the record store's).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "nbx/bridge/records.h"

namespace nbx {

// The five startup phase words in lower case, or empty for any other stage.
std::string startupStageName(std::string_view stage);

// The startup phase a status stands for ("health_check" for a ready or
// completed service), or empty for failures, pulls and stages that name no
// phase.
std::string sequencedStartupStage(const HostServiceDeployStatus& status);

// An estimated status of `stage` at `phasePercent` (clamped to 0–100), with
// the stage's default message, its overall percent (at most 99), and the
// service id and start time of `base`.
HostServiceDeployStatus startupPhaseStatusFrom(std::string_view stage, std::int64_t phasePercent,
                                               const HostServiceDeployStatus& base);

class StartupPhaseSequencer {
 public:
  using EmitFn = std::function<void(const HostServiceDeployStatus&)>;

  // `ctx` ends dwell waits early (the run's token); the dwell is measured on
  // its clock. Without `emit` the sequencer does nothing.
  StartupPhaseSequencer(Context ctx, Clock::Duration dwell, EmitFn emit);
  StartupPhaseSequencer(const StartupPhaseSequencer&) = delete;
  StartupPhaseSequencer& operator=(const StartupPhaseSequencer&) = delete;

  // Shows `status`: a startup phase in order (after the phases it skipped,
  // each one dwell apart), or at once when it names no phase. Returns early,
  // emitting nothing more, when the token fires during a wait.
  void Publish(const HostServiceDeployStatus& status) EXCLUDES(mu);

  // Moves the display to "health_check" through every phase not yet shown
  // and holds it for one dwell. False when the token fired on the way.
  bool Finish() EXCLUDES(mu);

 private:
  // Waits until one dwell has passed since the last phase was shown; false
  // when the token fired first.
  bool waitForMinimumDwell() REQUIRES(mu);
  void publishStartup(const std::string& stage, const HostServiceDeployStatus& status) REQUIRES(mu);
  void emitSynthetic(std::string_view stage, const HostServiceDeployStatus& status) REQUIRES(mu);
  void emitCurrent(std::string_view stage, HostServiceDeployStatus status) REQUIRES(mu);

  // ---- Constant after construction ----
  const Context ctx_;
  const Clock::Duration dwell_;
  const EmitFn emit_;

  // Serialises Publish and Finish, dwell waits and emissions included.
  Mutex mu;
  std::string serviceID GUARDED_BY(mu);                   // the last non-empty serviceId seen
  std::string lastStage GUARDED_BY(mu);                   // the phase last shown in order
  std::optional<Clock::TimePoint> lastAt GUARDED_BY(mu);  // when lastStage was shown
};

}  // namespace nbx
