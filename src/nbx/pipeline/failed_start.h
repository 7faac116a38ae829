// What happens to a service start that failed: unless the run was cancelled, the
// half-started service is stopped so that the pod's GPU memory is freed, and
// one text explains the failure, the stop, and why it failed if it did.
//
// Thread rule: free functions on the calling run's thread; the record is
// changed only through the record store, never with a bridge call under
// its lock.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/pipeline/run_error.h"
#include "nbx/pipeline/service_start.h"
#include "nbx/records/record_store.h"

namespace nbx {

// The limit of the stop of a failed start, and of the query for its reason;
// both run on fresh tokens, since the start's may have ended.
inline constexpr std::chrono::seconds kFailedStartStopTimeout{120};
inline constexpr std::chrono::seconds kFailedStartDetailTimeout{5};
// The start limit shown when none is set.
inline constexpr std::chrono::minutes kDefaultServiceStartTimeout{20};

// The start limit as users read it: "20 分钟" for whole minutes, else the
// compact duration ("1m30s").
std::string serviceStartTimeoutText(std::chrono::nanoseconds limit);

// True when `status` is the finished record of the start that began at
// `startedAt` (both its times are that start's, see isOwnStartTime), not of
// an older one.
bool serviceProgressBelongsToDeployment(const Time& startedAt,
                                        const HostServiceDeployStatus& status);

// Why a start that failed with `error` ended, from the run's token and the
// start's own (`startCtx`): cancelled, either limit, or a plain failure.
RunErrorKind failedStartKind(const Context& runCtx, const Context& startCtx, const Error& error);

// The start that failed: its record and pod, when its deploy went out, and
// its limit.
struct FailedStart {
  const ServiceTarget& target;
  Time sentAt;
  Clock::Duration startLimit;
};

// Applies the policy to a start that failed with `error`. A cancelled start
// gets only its most specific reason (the host's own error for this start,
// else the error's text) and changes nothing: the cancel stops the service
// itself. Any other shows the stop on the record ("stopping", with the text
// of its kind: only a start that used up its limit says it timed out),
// stops the service on a fresh token, and says so, with the reason and why
// the stop failed if it did; `serviceStop` tells how the stop went.
RunError stopFailedStart(RecordStore& state, const HostBridge& bridge, const FailedStart& start,
                         RunError error);

}  // namespace nbx
