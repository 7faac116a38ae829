// The service phase that the deployment run and the restart share: one start
// token bounds the deploy, the startup and the health wait together, and a
// start that fails is stopped on the pod and explained.
//
// Thread rule: a ServiceStart belongs to one run and is used on its thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/pipeline/host_job.h"
#include "nbx/pipeline/host_work_owner.h"
#include "nbx/pipeline/run_error.h"
#include "nbx/pipeline/service_deploy.h"
#include "nbx/pipeline/step_events.h"
#include "nbx/progress/aggregation.h"
#include "nbx/records/record_store.h"

namespace nbx {

// The token that bounds a service start: `ctx` limited to `timeout` when that
// is positive, else `ctx` with only a cancel of its own.
std::pair<Context, Context::CancelFn> serviceStartContext(const Context& ctx,
                                                          Clock::Duration timeout);

// The compose document for the record's settings on the pod at `ip`: its
// concurrency (else its preset's stream count), its context length (else the
// default), its mode. The error's text is meant for the user as it stands.
Result<std::string> composeForRecord(const DeploymentRecord& record, std::string_view ip,
                                     std::string_view storageRoot);

// The figures of a startup step beside its stage and percents.
struct StartupFigures {
  std::int64_t current = 0;
  std::int64_t total = 0;
  bool estimated = false;
};

// Shows a startup step on the record: `shown`'s stage, message and percents,
// `figures` as the byte counts and estimate flag, no speed or time left.
void showStartupProgress(RecordStore& state, const std::string& id, const StageProgress& shown,
                         const StartupFigures& figures);

// Shows a host startup status as the progress model maps it, with the
// status's byte counts and `estimated` as given.
void showServiceStatus(RecordStore& state, const std::string& id,
                       const HostServiceDeployStatus& status, bool estimated);

// Which pod and record a service start works for, and the run's token.
struct ServiceTarget {
  std::string recordID;
  std::string serial;
  std::string userID;
  Context runCtx;
  // The run's events: retries of the deploy and of the failed start's stop.
  const StepEvents* events = nullptr;
  // Admits the deploy.
  HostWorkGate gate;
};

// The target of a start for the run of `record` on `runCtx`, reporting to
// `events` and admitted by `owner`, which must outlive the start.
ServiceTarget serviceTargetOf(const DeploymentRecord& record, const Context& runCtx,
                              const StepEvents& events, HostWorkOwner& owner);
// When an earlier process of the service sent the start the record stores;
// nullopt when it stores none.
std::optional<Time> storedStartSentAt(const DeploymentRecord& record);

class ServiceStart {
 public:
  // The start begins now, or, when the record stored a start that an
  // earlier process of the service sent at `resumedSentAt`, then: its time
  // is noted and its token taken from the run's token with the start limit
  // `timeout`, counted from that time (a resumed start keeps at least a
  // minute, to ask the host about its start).
  ServiceStart(RecordStore& state, const HostBridge& bridge, ServiceTarget target,
               Clock::Duration timeout, std::optional<Time> resumedSentAt = std::nullopt);
  ServiceStart(const ServiceStart&) = delete;
  ServiceStart& operator=(const ServiceStart&) = delete;
  // Ends the start token.
  ~ServiceStart();

  // Deploys the model service with `compose`, handing each startup status to
  // `onProgress`; the record keeps the start as the host work its run
  // follows. A resumed start asks the host first: its start that runs is
  // followed, one that completed goes on to the health wait, one that failed
  // is the failure; only without such a start is the service deployed. A
  // failure has passed through the failed-start policy.
  RunResult<void> deploy(std::string compose, const ServiceProgressFn& onProgress);

  // Waits until the model API lists a model, handing the time-based estimate
  // of the startup to `onEstimate` after each failed probe. A failure has
  // passed through the failed-start policy, and says that the health check
  // failed.
  RunResult<void> waitHealthy(const std::function<void(const StageProgress&)>& onEstimate);

 private:
  // A start that failed with `error`, through the failed-start policy. The
  // record no longer follows a start that was stopped; one whose stop failed
  // stays on it, for the run's exit or a delete to stop.
  RunError failure(const Error& error);
  // A deploy the host surely did not act on (it never arrived, or the host
  // refused it untouched): the record follows no start, and nothing is
  // stopped.
  RunError refused(const Error& error);
  // A resumed start found nothing on the host: the start begins again now,
  // with a token of its own for the whole limit.
  void restartNow();

  RecordStore& state_;
  const HostBridge& bridge_;
  const ServiceTarget target_;
  const Clock::Duration timeout_;
  const bool resumed_;
  Time startedAt_;                  // wall time the deploy went out, compared with the host's
  Clock::TimePoint startedSteady_;  // the same on the steady clock, for the estimates
  std::pair<Context, Context::CancelFn> start_;
};

}  // namespace nbx
