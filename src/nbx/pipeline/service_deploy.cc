#include "nbx/pipeline/service_deploy.h"

#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "nbx/catalog/model.h"
#include "nbx/pipeline/health_wait.h"
#include "nbx/pipeline/retry.h"
#include "nbx/progress/startup_estimate.h"

namespace nbx {

namespace {

// The outcome of the deploy request, handed from its thread to the caller.
class OutcomeSlot {
 public:
  void put(Result<void> outcome) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    outcome_ = std::move(outcome);
  }
  std::optional<Result<void>> take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::exchange(outcome_, std::nullopt);
  }

 private:
  Mutex mu_;
  std::optional<Result<void>> outcome_ GUARDED_BY(mu_);
};

// One deploy request. The host answers a start that ran and failed (out of
// memory, say) with an error status too: when its progress shows that this
// start failed, the answer stands and is not asked again.
Result<void> deployOnce(const Context& ctx, const HostBridge& bridge, std::string_view serial,
                        std::string_view userID, const DeployServiceRequest& request,
                        const Time& startedAt) {
  Result<void> deployed = bridge.deployService(ctx, serial, request, userID);
  if (!deployed && deployed.error().transient) {
    const Result<HostServiceDeployStatus> status =
        bridge.fetchServiceDeployProgress(ctx, serial, userID);
    if (status && serviceProgressBelongsToDeployment(startedAt, *status) &&
        !trimSpace(status->error).empty()) {
      deployed.error().transient = false;
    }
  }
  return deployed;
}

}  // namespace

DeployServiceRequest modelServiceDeployRequest(std::string compose) {
  return {.serviceId = std::string(kModelServiceId),
          .compose = std::move(compose),
          .forceRecreate = false,
          .dirOverWrite = true};
}

bool emitServiceDeployProgress(const Context& ctx, const HostBridge& bridge,
                               std::string_view serial, std::string_view userID,
                               std::chrono::nanoseconds elapsed, bool final,
                               const ServiceProgressFn& onProgress) {
  Result<HostServiceDeployStatus> status = bridge.fetchServiceDeployProgress(ctx, serial, userID);
  if (!status) {
    return false;
  }
  if (!final && serviceDeployStatusTerminal(*status)) {
    return false;
  }
  if (onProgress) {
    onProgress(coarseServiceProgressEstimate(elapsed, *std::move(status)).status);
  }
  return true;
}

Result<void> deployServiceWithProgress(const Context& ctx, const HostBridge& bridge,
                                       std::string_view serial, std::string_view userID,
                                       const ServiceProgressFn& onProgress,
                                       const DeployServiceRequest& request) {
  const Clock& clock = ctx.clock();
  const Time startedAt = clock.wallNow();
  OutcomeSlot slot;
  // Sleeps between polls end early when the outcome arrives.
  const auto [wait, outcomeArrived] = ctx.withCancel();
  // Joined on every way out; once `ctx` has ended, the request ends with it
  // at once, so the join does not hold the caller.
  const std::jthread requestTask([&] {
    slot.put(withRetries(
        ctx, [&] { return deployOnce(ctx, bridge, serial, userID, request, startedAt); }));
    outcomeArrived();
  });
  const Clock::TimePoint started = clock.now();
  Clock::TimePoint nextTick = started + kDeployProgressInterval;
  for (;;) {
    wait.sleepUntil(nextTick).ignoreError();  // what ended it is read below
    if (std::optional<Error> reason = ctx.err()) {
      return fail(*std::move(reason));
    }
    const std::chrono::nanoseconds elapsed = clock.now() - started;
    if (std::optional<Result<void>> outcome = slot.take()) {
      emitServiceDeployProgress(ctx, bridge, serial, userID, elapsed, true, onProgress);
      return *std::move(outcome);
    }
    if (clock.now() < nextTick) {
      continue;
    }
    if (!emitServiceDeployProgress(ctx, bridge, serial, userID, elapsed, false, onProgress) &&
        onProgress) {
      onProgress(estimatedServiceStatus(elapsed, ""));
    }
    // Ticks that fell due during a slow query collapse into one.
    while (nextTick <= clock.now()) {
      nextTick += kDeployProgressInterval;
    }
  }
}

}  // namespace nbx
