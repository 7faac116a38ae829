#include "nbx/pipeline/service_start.h"

#include <fmt/core.h>

#include <algorithm>

#include "nbx/catalog/model.h"
#include "nbx/pipeline/health_wait.h"
#include "nbx/progress/startup_estimate.h"
#include "nbx/pipeline/service_deploy.h"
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

void showStartupProgress(DeploymentState& state, const std::string& id, const StageProgress& shown,
                         const StartupFigures& figures) {
  state.updateRecord(id, [&](DeploymentRecord& r) {
    showStartup(r, shown, figures.current, figures.total, figures.estimated);
  });
}

void showServiceStatus(DeploymentState& state, const std::string& id,
                       const HostServiceDeployStatus& status, bool estimated) {
  showStartupProgress(state, id, deploymentServiceStageMessage(status),
                      {.current = status.current, .total = status.total, .estimated = estimated});
}

namespace {

// How long ago `sentAt` was on the wall clock, never less than zero.
Clock::Duration sinceSent(const Clock& clock, const Time& sentAt) {
  return std::max(Clock::Duration::zero(), std::chrono::duration_cast<Clock::Duration>(
                                               std::chrono::duration<double>(
                                                   clock.wallNow().secondsSince(sentAt))));
}

}  // namespace

ServiceStart::ServiceStart(DeploymentState& state, const HostBridge& bridge, ServiceTarget target,
                           Clock::Duration timeout, std::optional<Time> resumedSentAt)
    : state_(state),
      bridge_(bridge),
      target_(std::move(target)),
      timeout_(timeout),
      resumed_(resumedSentAt.has_value()),
      startedAt_(resumedSentAt.value_or(target_.runCtx.clock().wallNow())),
      startedSteady_(target_.runCtx.clock().now() - sinceSent(target_.runCtx.clock(), startedAt_)),
      start_(serviceStartContext(
          target_.runCtx,
          timeout > Clock::Duration::zero()
              ? std::max(timeout - sinceSent(target_.runCtx.clock(), startedAt_),
                         Clock::Duration(std::chrono::milliseconds(1)))
              : timeout)) {}

ServiceStart::~ServiceStart() { start_.second(); }

std::expected<void, std::string> ServiceStart::deploy(std::string compose,
                                                      const ServiceProgressFn& onProgress) {
  const Context& ctx = start_.first;
  if (resumed_) {
    if (findOwnStart(ctx, bridge_, target_.serial, target_.userID, startedAt_)) {
      // Followed to its end, which may have come already.
      const Result<void> followed =
          resumeServiceStart(ctx, bridge_, target_.serial, target_.userID, onProgress, startedAt_);
      if (!followed) {
        return std::unexpected(failure(followed.error()));
      }
      return {};
    }
    if (std::optional<Error> ended = ctx.err()) {
      return std::unexpected(failure(*ended));
    }
    startedAt_ = ctx.clock().wallNow();  // the host runs no such start: deploy now
  }
  state_.updateRecord(target_.recordID, [&](DeploymentRecord& r) {
    followHostWork(r, {.kind = HostWorkKind::ServiceStart,
                       .serialNumber = target_.serial,
                       .sentAt = startedAt_});
  });
  Result<void> deployed =
      deployServiceWithProgress(ctx, bridge_, target_.serial, target_.userID, onProgress,
                                modelServiceDeployRequest(std::move(compose)), startedAt_);
  if (!deployed) {
    return std::unexpected(failure(deployed.error()));
  }
  return {};
}

std::expected<void, std::string> ServiceStart::waitHealthy(
    const std::function<void(const StageProgress&)>& onEstimate) {
  const Clock& clock = start_.first.clock();
  // The estimate runs from the start of the service, not of the health wait.
  Result<void> healthy = waitHealthyWithProgress(
      start_.first, bridge_, target_.serial, target_.userID, [&](std::chrono::nanoseconds) {
        onEstimate(estimatedServiceProgress(clock.now() - startedSteady_));
      });
  if (!healthy) {
    return std::unexpected(fmt::format("模型服务健康检查失败: {}", failure(healthy.error())));
  }
  return {};
}

std::string ServiceStart::failure(const Error& error) {
  return serviceStartFailure(state_, bridge_, target_.recordID, target_.runCtx, start_.first,
                             target_.serial, target_.userID, startedAt_, error, timeout_);
}

}  // namespace nbx
