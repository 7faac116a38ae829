#include "nbx/pipeline/health_wait.h"

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"
#include "nbx/bridge/host_errors.h"
#include "nbx/catalog/model.h"
#include "nbx/pipeline/retry.h"
#include "nbx/progress/startup_estimate.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

constexpr std::string_view kStartFailed = "模型服务启动失败";

// The model list the model API answers with; only the entries count.
struct ModelListEntry {
  std::string id;
  static constexpr auto jsonFields() { return std::tuple{json::field("id", &ModelListEntry::id)}; }
};
struct ModelList {
  std::vector<ModelListEntry> data;
  static constexpr auto jsonFields() { return std::tuple{json::field("data", &ModelList::data)}; }
};

bool listsAModel(const HealthResponse& answer) {
  if (!answer.healthy) {
    return false;
  }
  Result<ModelList> models = json::decode<ModelList>(answer.body, json::Members::Lenient);
  return models && !models->data.empty();
}

bool endedWith(const Context& ctx, ErrorKind kind) {
  const std::optional<Error> reason = ctx.err();
  return reason && reason->kind == kind;
}

}  // namespace

Result<void> waitHealthyWithProgress(const Context& ctx, const HostBridge& bridge,
                                     std::string_view serial, std::string_view userID,
                                     const ElapsedFn& onWaiting) {
  const Clock& clock = ctx.clock();
  const Clock::TimePoint began = clock.now();
  const HealthRequest probe{.port = kModelAPIPort, .path = std::string(kModelHealthPath)};
  for (Clock::TimePoint next = began;;) {
    Result<HealthResponse> answer = bridge.probeServiceHealth(ctx, serial, probe, userID);
    if (answer && listsAModel(*answer)) {
      return {};
    }
    if (onWaiting) {
      onWaiting(clock.now() - began);
    }
    next += kHealthProbeInterval;
    if (Result<void> waited = ctx.sleepUntil(next); !waited) {
      return waited;
    }
  }
}

bool serviceStartTimedOut(const Context& runCtx, const Context& startCtx) {
  return !runCtx.done() && endedWith(startCtx, ErrorKind::DeadlineExceeded);
}

std::string serviceStartTimeoutText(std::chrono::nanoseconds limit) {
  if (limit > std::chrono::nanoseconds::zero() && limit % std::chrono::minutes(1) == limit.zero()) {
    return fmt::format("{} 分钟", limit / std::chrono::minutes(1));
  }
  return formatDuration(limit);
}

bool serviceProgressBelongsToDeployment(const Time& startedAt,
                                        const HostServiceDeployStatus& status) {
  if (!serviceDeployStatusTerminal(status) || status.finishedAt <= 0 || status.startedAt <= 0 ||
      startedAt.isZero()) {
    return false;
  }
  const std::int64_t earliest = startedAt.seconds().time_since_epoch().count() - 30;
  return status.startedAt >= earliest && status.finishedAt >= earliest;
}

std::string serviceStartFailureDetail(const Clock& clock, const HostBridge& bridge,
                                      std::string_view serial, std::string_view userID,
                                      const std::optional<Error>& error, const Time& startedAt) {
  std::string reason(kStartFailed);
  if (error && !trimSpace(error->text).empty()) {
    reason = error->text;
  }
  // A fresh token: the start's own may be the reason it failed.
  Result<HostServiceDeployStatus> status = bridge.fetchServiceDeployProgress(
      Context::freshWithTimeout(clock, kFailedStartDetailTimeout), serial, userID);
  if (status && !trimSpace(status->error).empty() &&
      serviceProgressBelongsToDeployment(startedAt, *status)) {
    reason = status->error;
  }
  return normalizeHostErrorMessage(reason);
}

std::string serviceStartFailure(DeploymentState& state, const HostBridge& bridge,
                                const std::string& recordID, const Context& runCtx,
                                const Context& startCtx, std::string_view serial,
                                std::string_view userID, const Time& startedAt,
                                const std::optional<Error>& error,
                                std::chrono::nanoseconds serviceStartTimeout) {
  const bool cancelled = endedWith(runCtx, ErrorKind::Cancelled) ||
                         endedWith(startCtx, ErrorKind::Cancelled) ||
                         (error && error->isCancelled());
  FailedStartCause cause = FailedStartCause::Failed;
  if (endedWith(runCtx, ErrorKind::DeadlineExceeded)) {
    cause = FailedStartCause::RunLimit;
  } else if (serviceStartTimedOut(runCtx, startCtx)) {
    cause = FailedStartCause::StartLimit;
  }
  const Clock& clock = runCtx.clock();
  const std::string detail =
      serviceStartFailureDetail(clock, bridge, serial, userID, error, startedAt);
  // A cancel stops the service itself when cancelStopsModelService says so.
  if (cancelled) {
    return detail;
  }
  state.updateRecord(recordID, [&](DeploymentRecord& r) { showStoppingFailedStart(r, cause); });
  // A fresh token: the start's own has ended or is about to.
  const Context stopCtx = Context::freshWithTimeout(clock, kFailedStartStopTimeout);
  const Result<void> stopped =
      withRetries(stopCtx, [&] { return bridge.stopModelService(stopCtx, serial, userID); });
  std::string text;
  switch (cause) {
    case FailedStartCause::Failed:
      text = "模型服务启动失败，已停止服务以释放显存";
      break;
    case FailedStartCause::StartLimit: {
      const std::chrono::nanoseconds limit = serviceStartTimeout > serviceStartTimeout.zero()
                                                 ? serviceStartTimeout
                                                 : kDefaultServiceStartTimeout;
      text =
          fmt::format("模型服务启动超过 {}，已停止服务以释放显存", serviceStartTimeoutText(limit));
      break;
    }
    case FailedStartCause::RunLimit:
      text = "部署超过 6 小时，已停止服务以释放显存";
      break;
  }
  if (!detail.empty() && detail != kStartFailed) {
    text += "；";
    text += detail;
  }
  if (!stopped) {
    text += "；自动停止失败: ";
    text += normalizeHostErrorMessage(stopped.error().text);
  }
  return text;
}

}  // namespace nbx
