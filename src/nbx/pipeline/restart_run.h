// The restart run: a stopped deployment keeps its runtime image on the pod
// and its settings in the record, so starting it again only composes the
// model server, deploys it, waits until it answers and completes the record
// as a deployment does. A failed restart leaves the record stopped, with the
// model files kept.
//
// Thread rule: a free function on the calling run's thread.
#pragma once

#include <string>

#include "base/context.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/pipeline/host_work_owner.h"
#include "nbx/pipeline/run_error.h"
#include "nbx/pipeline/run_limits.h"
#include "nbx/pipeline/step_events.h"
#include "nbx/records/record_store.h"

namespace nbx {

// The restart of record `id` on the run's token `ctx`, from the record as it
// was when the run began, up to a model service that answers, at the
// returned URL. `events` receive what its steps report; `owner` admits
// the deploy.
RunResult<std::string> restartService(const HostBridge& bridge, RecordStore& state,
                                      HostWorkOwner& owner, const RunLimits& limits, const std::string& id,
                                      const Context& ctx, const DeploymentRecord& record,
                                      const StepEvents& events);

}  // namespace nbx
