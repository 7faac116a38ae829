/*
 * Settles a service start that has failed: names the kind of failure, stops the half-started
 * service and builds the one text the caller gets back. The kind comes first, from
 * failedStartKind, and decides what stopFailedStart does with it. stopFailedStart then asks the
 * host for its reason, marks the record as stopping, sends the stop and joins the text, in that
 * order. A cancelled start leaves after the first of these steps. The host calls run on tokens
 * made here from the run's clock, so an ended run or start token does not cut them short.
 */
#include "nbx/pipeline/failed_start.h"

#include <fmt/core.h>

#include <optional>

#include "base/text.h"
#include "nbx/bridge/host_errors.h"
#include "nbx/pipeline/retry.h"
#include "nbx/pipeline/service_deploy.h"
#include "nbx/progress/startup_estimate.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

constexpr std::string_view kStartFailed = "模型服务启动失败";

bool endedWith(const Context& ctx, ErrorKind kind) {
  const std::optional<Error> reason = ctx.err();
  return reason && reason->kind == kind;
}

// The most specific reason for the failed start: the host's own error for
// this start when it has one, else the error's text, else the generic text.
std::string failureDetail(const HostBridge& bridge, const FailedStart& start, const Error& error) {
  // The reason is overwritten from weakest to strongest: generic text, then a non-blank error
  // text, then the host's error. A failed query, a blank host error or the progress of another
  // start leaves the earlier choice standing.
  std::string reason(kStartFailed);
  if (!trimSpace(error.text).empty()) {
    reason = error.text;
  }
  const ServiceTarget& target = start.target;
  // A fresh token: the start's own may be the reason it failed.
  Result<HostServiceDeployStatus> status = bridge.fetchServiceDeployProgress(
      Context::freshWithTimeout(target.runCtx.clock(), kFailedStartDetailTimeout), target.serial,
      target.userID);
  if (status && !trimSpace(status->error).empty() &&
      serviceProgressBelongsToDeployment(start.sentAt, *status)) {
    reason = status->error;
  }
  return normalizeHostErrorMessage(reason);
}

// Cancelled is listed only to keep the switch complete: stopFailedStart returns before it asks for
// the cause of a cancelled start.
FailedStartCause causeOf(RunErrorKind kind) {
  switch (kind) {
    case RunErrorKind::StartLimit:
      return FailedStartCause::StartLimit;
    case RunErrorKind::RunLimit:
      return FailedStartCause::RunLimit;
    case RunErrorKind::Failed:
    case RunErrorKind::Cancelled:
      break;
  }
  return FailedStartCause::Failed;
}

// What the record says once the service was stopped (or its stop was tried).
std::string stoppedText(RunErrorKind kind, Clock::Duration startLimit) {
  switch (kind) {
    case RunErrorKind::StartLimit:
      // A limit of zero or less means none was set, so the text names the 20-minute default
      // instead of "0s".
      return fmt::format(
          "模型服务启动超过 {}，已停止服务以释放显存",
          serviceStartTimeoutText(startLimit > startLimit.zero() ? startLimit
                                                                 : kDefaultServiceStartTimeout));
    case RunErrorKind::RunLimit:
      return "部署超过 6 小时，已停止服务以释放显存";
    case RunErrorKind::Failed:
    case RunErrorKind::Cancelled:
      break;
  }
  return "模型服务启动失败，已停止服务以释放显存";
}

}  // namespace

std::string serviceStartTimeoutText(std::chrono::nanoseconds limit) {
  // The sign test is needed beside the remainder: 0 and -2 minutes also divide evenly, but go to
  // formatDuration as "0s" and "-2m0s". 90 s leaves 30 s over and becomes "1m30s".
  if (limit > std::chrono::nanoseconds::zero() && limit % std::chrono::minutes(1) == limit.zero()) {
    return fmt::format("{} 分钟", limit / std::chrono::minutes(1));
  }
  return formatDuration(limit);
}

bool serviceProgressBelongsToDeployment(const Time& startedAt,
                                        const HostServiceDeployStatus& status) {
  return serviceDeployStatusTerminal(status) && isOwnStartTime(startedAt, status.startedAt) &&
         isOwnStartTime(startedAt, status.finishedAt);
}

RunErrorKind failedStartKind(const Context& runCtx, const Context& startCtx, const Error& error) {
  // A cancel outranks both limits, and the error counts too, for a cancel that neither token
  // shows.
  if (endedWith(runCtx, ErrorKind::Cancelled) || endedWith(startCtx, ErrorKind::Cancelled) ||
      error.isCancelled()) {
    return RunErrorKind::Cancelled;
  }
  // The run is checked before the start: when the run's 6 hours are up, a 20-minute start inside
  // it is past its limit as well, and would otherwise be reported as StartLimit.
  if (endedWith(runCtx, ErrorKind::DeadlineExceeded)) {
    return RunErrorKind::RunLimit;
  }
  if (endedWith(startCtx, ErrorKind::DeadlineExceeded)) {
    return RunErrorKind::StartLimit;
  }
  // A deadline error with both tokens still live lands here: it came from some shorter limit, not
  // from the run's or the start's.
  return RunErrorKind::Failed;
}

RunError stopFailedStart(RecordStore& state, const HostBridge& bridge, const FailedStart& start,
                         RunError error) {
  const ServiceTarget& target = start.target;
  const std::string detail = failureDetail(bridge, start, error.error);
  // serviceStop stays as the caller passed it, since no stop is tried here.
  if (error.kind == RunErrorKind::Cancelled) {
    error.error.text = detail;
    return error;
  }
  // Written before the stop call, which may take up to two minutes, so the record shows the stop
  // while it is under way.
  state.updateRecord(target.recordID, showStoppingFailedStart(causeOf(error.kind)));
  // A fresh token: the start's own has ended or is about to.
  const Context stopCtx = Context::freshWithTimeout(target.runCtx.clock(), kFailedStartStopTimeout);
  // One token spans all the tries, so the 120 s bound them together and not one by one.
  const Result<void> stopped = withRetries(
      stopCtx, [&] { return bridge.stopModelService(stopCtx, target.serial, target.userID); },
      Resend::Transient, {"stop model service", target.events});
  std::string text = stoppedText(error.kind, start.startLimit);
  // The generic detail would only repeat what the text already says.
  if (!detail.empty() && detail != kStartFailed) {
    text += "；";
    text += detail;
  }
  if (!stopped) {
    text += "；自动停止失败: ";
    text += normalizeHostErrorMessage(stopped.error().text);
  }
  error.error.text = std::move(text);
  error.serviceStop = stopped ? ServiceStop::Stopped : ServiceStop::Failed;
  return error;
}

}  // namespace nbx
