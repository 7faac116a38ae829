#include "nbx/pipeline/service_start.h"

#include <algorithm>

#include "nbx/bridge/host_errors.h"
#include "nbx/catalog/model.h"
#include "nbx/pipeline/failed_start.h"
#include "nbx/pipeline/health_wait.h"
#include "nbx/pipeline/host_job.h"
#include "nbx/pipeline/service_deploy.h"
#include "nbx/progress/startup_estimate.h"
#include "nbx/records/transitions.h"
#include "nbx/runtime/compose.h"

namespace nbx {

std::pair<Context, Context::CancelFn> serviceStartContext(const Context& ctx,
                                                          Clock::Duration timeout) {
  if (timeout > Clock::Duration::zero()) {
    return ctx.withTimeout(timeout);
  }
  return ctx.withCancel();
}

Result<std::string> composeForRecord(const DeploymentRecord& record, std::string_view ip,
                                     std::string_view storageRoot) {
  const std::int64_t concurrency = record.Concurrency != 0 ? record.Concurrency : record.MaxNumSeqs;
  const std::int64_t contextLength =
      record.ContextLength != 0 ? record.ContextLength : kDefaultContextLength;
  return composeForSettings(concurrency, contextLength, record.Mode, ip, storageRoot);
}

void showStartupProgress(RecordStore& state, const std::string& id, const StageProgress& shown,
                         const StartupFigures& figures) {
  state.updateRecord(id, showStartup(shown, figures.current, figures.total, figures.estimated));
}

void showServiceStatus(RecordStore& state, const std::string& id,
                       const HostServiceDeployStatus& status, bool estimated) {
  showStartupProgress(state, id, deploymentServiceStageMessage(status),
                      {.current = status.current, .total = status.total, .estimated = estimated});
}

ServiceTarget serviceTargetOf(const DeploymentRecord& record, const Context& runCtx,
                              const StepEvents& events, HostWorkOwner& owner) {
  return {.recordID = record.ID,
          .serial = record.SerialNumber,
          .userID = record.UserID,
          .runCtx = runCtx,
          .events = &events,
          .gate = {.owner = &owner, .recordID = record.ID}};
}

std::optional<Time> storedStartSentAt(const DeploymentRecord& record) {
  if (record.HostJob && record.HostJob->kind == HostWorkKind::ServiceStart) {
    return record.HostJob->sentAt;
  }
  return std::nullopt;
}

namespace {

// How long ago `sentAt` was on the wall clock, never less than zero.
Clock::Duration sinceSent(const Clock& clock, const Time& sentAt) {
  return std::max(Clock::Duration::zero(),
                  std::chrono::duration_cast<Clock::Duration>(
                      std::chrono::duration<double>(clock.wallNow().secondsSince(sentAt))));
}

// The least a resumed start has left of its limit: enough to ask the host
// about it, and to see it answer if it came up meanwhile.
constexpr Clock::Duration kResumedStartGrace = kPollOutageLimit;

// The token of a start sent `since` ago: the start limit counts from the
// send, and a resumed start keeps at least kResumedStartGrace of it.
std::pair<Context, Context::CancelFn> startToken(const Context& runCtx, Clock::Duration timeout,
                                                 Clock::Duration since, bool resumed) {
  if (resumed && timeout > Clock::Duration::zero()) {
    timeout = std::max(timeout - since, kResumedStartGrace);
  }
  return serviceStartContext(runCtx, timeout);
}

}  // namespace

ServiceStart::ServiceStart(RecordStore& state, const HostBridge& bridge, ServiceTarget target,
                           Clock::Duration timeout, std::optional<Time> resumedSentAt)
    : state_(state),
      bridge_(bridge),
      target_(std::move(target)),
      timeout_(timeout),
      resumed_(resumedSentAt.has_value()),
      startedAt_(resumedSentAt.value_or(target_.runCtx.clock().wallNow())),
      startedSteady_(target_.runCtx.clock().now() - sinceSent(target_.runCtx.clock(), startedAt_)),
      start_(startToken(target_.runCtx, timeout, target_.runCtx.clock().now() - startedSteady_,
                        resumed_)) {}

ServiceStart::~ServiceStart() { start_.second(); }

void ServiceStart::restartNow() {
  const Clock& clock = target_.runCtx.clock();
  start_.second();
  startedAt_ = clock.wallNow();
  startedSteady_ = clock.now();
  start_ = startToken(target_.runCtx, timeout_, Clock::Duration::zero(), false);
}

RunResult<void> ServiceStart::deploy(std::string compose, const ServiceProgressFn& onProgress) {
  if (resumed_) {
    auto own = findOwnStart(start_.first, bridge_, target_.serial, target_.userID, startedAt_);
    if (!own) {
      return failRun(failure(own.error()));  // never deployed over a start that may run
    }
    if (*own) {
      // Followed to its end, which may have come already.
      const Result<void> followed =
          resumeServiceStart(start_.first, bridge_, target_.serial, target_.userID, onProgress,
                             startedAt_, target_.events);
      if (!followed) {
        return failRun(failure(followed.error()));
      }
      return {};
    }
    restartNow();  // the host runs no such start: deploy now, with a whole start limit
  }
  // The record is asked, under its turn, before the deploy goes out, and
  // stores the start first: a cancel or delete after this finds it.
  std::optional<HostWorkOwner::Turn> admitted =
      target_.gate.owner != nullptr ? target_.gate.owner->admitStart(target_.recordID)
                                    : std::nullopt;
  const bool kept =
      (target_.gate.owner == nullptr || admitted) &&
      state_.updateRecord(target_.recordID, followHostWork({.kind = HostWorkKind::ServiceStart,
                                                            .serialNumber = target_.serial,
                                                            .sentAt = startedAt_}));
  if (!kept) {
    // A record closed meanwhile (cancelled, or frozen by the service's stop)
    // gets no service that nobody would follow.
    return failRun({.kind = RunErrorKind::Cancelled, .error = cancelledError()});
  }
  // The turn goes once the host has the deploy: its first progress comes
  // after the request was answered.
  const ServiceProgressFn progress = [&](const HostServiceDeployStatus& status) {
    admitted.reset();
    onProgress(status);
  };
  Result<void> deployed = deployServiceWithProgress(
      start_.first, bridge_, target_.serial, target_.userID, progress,
      modelServiceDeployRequest(std::move(compose)), startedAt_, target_.events);
  admitted.reset();
  if (!deployed) {
    if (deployed.error().unacted && !start_.first.err()) {
      return failRun(refused(deployed.error()));
    }
    return failRun(failure(deployed.error()));
  }
  return {};
}

RunError ServiceStart::refused(const Error& error) {
  // The host did not act on the deploy: nothing started, so nothing is
  // stopped, and no memory is waited for.
  state_.updateRecord(target_.recordID, endHostWork());
  RunError failed{.kind = RunErrorKind::Failed, .error = error};
  failed.error.text = normalizeHostErrorMessage(error.text);
  if (error.status != 0) {
    failed.error.text = "主项目拒绝启动模型服务: " + failed.error.text;
  }
  return failed;
}

RunResult<void> ServiceStart::waitHealthy(
    const std::function<void(const StageProgress&)>& onEstimate) {
  const Clock& clock = start_.first.clock();
  // The estimate runs from the start of the service, not of the health wait.
  Result<void> healthy = waitHealthyWithProgress(
      start_.first, bridge_, target_.serial, target_.userID, [&](std::chrono::nanoseconds) {
        onEstimate(estimatedServiceProgress(clock.now() - startedSteady_));
      });
  if (!healthy) {
    return failRun(prefixed("模型服务健康检查失败: ", failure(healthy.error())));
  }
  return {};
}

RunError ServiceStart::failure(const Error& error) {
  RunError failed = stopFailedStart(
      state_, bridge_, {.target = target_, .sentAt = startedAt_, .startLimit = timeout_},
      {.kind = failedStartKind(target_.runCtx, start_.first, error), .error = error});
  if (failed.serviceStop == ServiceStop::Stopped) {
    // A record that a cancel closed, or the service's stop froze, refuses this.
    state_.updateRecord(target_.recordID, endHostWork());
  }
  return failed;
}

}  // namespace nbx
