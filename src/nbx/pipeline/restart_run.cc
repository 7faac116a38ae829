#include "nbx/pipeline/restart_run.h"

#include <algorithm>

#include "nbx/devices/devices.h"
#include "nbx/pipeline/host_job.h"
#include "nbx/pipeline/host_outage.h"
#include "nbx/pipeline/retry.h"
#include "nbx/pipeline/run_outcome.h"
#include "nbx/pipeline/service_start.h"

namespace nbx {

namespace {

// The pod as the user's current device list shows it; it must be online
// with a usable address.
Result<Device> findOnlinePod(const Context& ctx, const HostBridge& bridge,
                             const DeploymentRecord& record, const StepEvents& events) {
  const auto fetch = [&] { return fetchDevices(ctx, bridge, record.UserID); };
  // A restart that resumes a start waits up to a minute for a host that is
  // not up yet, as its question about that start would.
  Result<std::vector<Device>> devices =
      record.HostJob ? untilHostAnswers(ctx, fetch, kHostJobPollInterval)
                     : withRetries(ctx, fetch, Resend::Transient, {"devices", &events});
  if (!devices) {
    return fail(errorf("读取算力舱失败: {}", devices.error().text));
  }
  const auto pod = std::ranges::find(*devices, record.SerialNumber, &Device::serialNumber);
  if (pod == devices->end() || !hasUsableLANAddress(*pod)) {
    return fail(errorf("算力舱离线或没有可用 LAN IP"));
  }
  return *pod;
}

}  // namespace

RunResult<std::string> restartService(const HostBridge& bridge, RecordStore& state,
                                      HostWorkOwner& owner, const RunLimits& limits, const std::string& id,
                                      const Context& ctx, const DeploymentRecord& record,
                                      const StepEvents& events) {
  Result<Device> pod = findOnlinePod(ctx, bridge, record, events);
  if (!pod) {
    return failRun(stepError(ctx, std::move(pod).error()));
  }
  // The compose document does not depend on the storage root; "/" passes its check.
  Result<std::string> compose = composeForRecord(record, pod->ip, "/");
  if (!compose) {
    return failRun(stepError(ctx, std::move(compose).error()));
  }
  // A start an earlier process of the service sent is asked about first.
  ServiceStart start(state, bridge, serviceTargetOf(record, ctx, events, owner),
                     limits.serviceStartTimeout, storedStartSentAt(record));
  // Without a sequencer: each startup phase reaches the record as it is polled.
  const auto showStatus = [&](const HostServiceDeployStatus& status) {
    showServiceStatus(state, id, status,
                      status.estimated || status.status == kServiceStatusEstimated);
  };
  if (RunResult<void> deployed = start.deploy(*std::move(compose), showStatus); !deployed) {
    return failRun(std::move(deployed).error());
  }
  const auto showEstimate = [&](const StageProgress& estimate) {
    showStartupProgress(state, id, estimate, {.current = 0, .total = 0, .estimated = true});
  };
  if (RunResult<void> healthy = start.waitHealthy(showEstimate); !healthy) {
    return failRun(std::move(healthy).error());
  }
  return modelAPIURL(pod->ip);
}

}  // namespace nbx
