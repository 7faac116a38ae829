// Estimates of the model server's startup progress, from the time since the
// service was started and whatever hints the host's coarse status gives, on
// the overall scale of aggregation.h. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "nbx/bridge/records.h"
#include "nbx/progress/aggregation.h"

namespace nbx {

// True when the host has finished with the service, well or badly: its stage
// is "completed", "failed" or "canceled", or its status "complete", "failed",
// "canceled" or "error" (any case, blanks around ignored).
bool serviceDeployStatusTerminal(const HostServiceDeployStatus& status);

// The startup phase most likely running `elapsed` after the service start:
// "starting" for 30 s, then "loading_weights" for 150 s, "initializing_kv"
// for 420 s, "compiling_kernels" for 600 s, and "health_check" (phase 50,
// overall 98) from 20 minutes on. The phase percent is the share of the
// phase's time spent; negative times count as 0.
StageProgress estimatedServiceProgress(std::chrono::nanoseconds elapsed);

// `estimate` as a host status marked as ours: `status` "estimated",
// `aggregateProgress` and `estimated` set, `serviceId` as given, every other
// field empty.
HostServiceDeployStatus estimatedStartupStatus(std::string serviceId, StageProgress estimate);

// The time-curve estimate for `elapsed` as such a status.
HostServiceDeployStatus estimatedServiceStatus(std::chrono::nanoseconds elapsed,
                                               std::string serviceId);

// The text a status's message and layer give as hints of its phase: both
// together, trimmed and lower-cased.
std::string startupHint(const HostServiceDeployStatus& status);

// The startup phase the host names: `stage` itself when it is a startup phase
// past "starting" (any case, blanks ignored), else the phase `lowerCasedHint`
// mentions (weights, KV cache or kernel compilation, in that order of
// preference), else empty. The result points to a static constant.
std::string_view explicitServiceStartupPhase(std::string_view stage,
                                             std::string_view lowerCasedHint);

// `status` marked as our estimate for `phase`: the phase percent moves from
// the host's last one (at least 1) toward 95 over the phase's expected
// duration, and the overall percent follows within the phase's window, at
// most 99. Fields other than stage, status, message and the percents and
// flags are kept.
HostServiceDeployStatus estimatedExplicitServiceProgress(std::string_view phase,
                                                         std::chrono::nanoseconds elapsed,
                                                         HostServiceDeployStatus status);

struct CoarseEstimate {
  bool replaced = false;
  HostServiceDeployStatus status;  // the estimate, or the input unchanged
};

// Replaces a host status that says too little about the startup by an
// estimate for `elapsed` since the deploy began. Kept unchanged: terminal
// statuses, the host's own overall progress, an image pull with byte counts,
// a named phase whose host percent is above 10, and anything that is neither
// a named phase nor "starting"/"waiting".
CoarseEstimate coarseServiceProgressEstimate(std::chrono::nanoseconds elapsed,
                                             HostServiceDeployStatus status);

}  // namespace nbx
