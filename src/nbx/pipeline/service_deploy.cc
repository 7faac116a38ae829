#include "nbx/pipeline/service_deploy.h"

#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "nbx/catalog/model.h"
#include "nbx/pipeline/health_wait.h"
#include "nbx/pipeline/host_job.h"
#include "nbx/pipeline/host_outage.h"
#include "nbx/pipeline/retry.h"
#include "nbx/progress/aggregation.h"
#include "nbx/progress/startup_estimate.h"
#include "nbx/records/stage.h"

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

// The failure of a start the host reports ended without success: its own
// reason.
Error ownStartFailure(const HostServiceDeployStatus& status) {
  const std::string_view reason = firstNonBlank({status.error, status.message});
  return errorf("{}", reason.empty() ? "模型服务启动失败" : reason);
}

// Waits, polling once a second, until the start of the model service that
// began at `sentAt` has ended on the host: its own success, or its failure
// with the host's reason. A start that is no longer the host's current one
// fails. Transient failures of the polls are ridden out as a job's are, and
// reported to `events`.
Result<void> awaitOwnStart(const Context& ctx, const HostBridge& bridge, std::string_view serial,
                           std::string_view userID, const Time& sentAt, const StepEvents* events) {
  PollOutage outage(ctx.clock(), nullptr, events);
  const auto poll =
      whileLive(ctx, [&] { return bridge.fetchServiceDeployProgress(ctx, serial, userID); });
  for (;;) {
    Result<HostServiceDeployStatus> status =
        untilHostAnswers(ctx, poll, kDeployProgressInterval, outage);
    if (!status) {
      return fail(std::move(status).error());
    }
    if (!serviceStartBelongsTo(sentAt, *status)) {
      return fail(errorf("主项目上的模型服务启动已被另一次启动替换"));
    }
    if (serviceStartSucceeded(*status)) {
      return {};
    }
    if (serviceDeployStatusTerminal(*status)) {
      return fail(ownStartFailure(*status));
    }
    if (Result<void> waited = ctx.sleepFor(kDeployProgressInterval); !waited) {
      return waited;
    }
  }
}

// The deploy request, sent again only when the host surely did not act on
// it. After any other failure the host may have started the service all the
// same: its progress decides. A start of this request is waited for (it
// succeeds, or fails with the host's reason); with no such start the
// request's error stands.
Result<void> deployOnce(const Context& ctx, const HostBridge& bridge, std::string_view serial,
                        std::string_view userID, const DeployServiceRequest& request,
                        const Time& sentAt, const StepEvents* events) {
  Result<void> deployed =
      withRetries(ctx, [&] { return bridge.deployService(ctx, serial, request, userID); },
                  Resend::Unacted, {"service deploy", events});
  if (deployed || deployed.error().unacted || ctx.err()) {
    return deployed;
  }
  const Result<HostServiceDeployStatus> status =
      withRetries(ctx, [&] { return bridge.fetchServiceDeployProgress(ctx, serial, userID); },
                  Resend::Transient, {"deploy progress", events});
  if (!status || !serviceStartBelongsTo(sentAt, *status)) {
    return deployed;
  }
  // Its first answer may already be the end.
  return awaitOwnStart(ctx, bridge, serial, userID, sentAt, events);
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
                                       const DeployServiceRequest& request, const Time& sentAt,
                                       const StepEvents* events) {
  return followServiceStart(ctx, bridge, serial, userID, onProgress, [&] {
    return deployOnce(ctx, bridge, serial, userID, request, sentAt, events);
  });
}

Result<void> resumeServiceStart(const Context& ctx, const HostBridge& bridge,
                                std::string_view serial, std::string_view userID,
                                const ServiceProgressFn& onProgress, const Time& sentAt,
                                const StepEvents* events) {
  return followServiceStart(ctx, bridge, serial, userID, onProgress, [&] {
    return awaitOwnStart(ctx, bridge, serial, userID, sentAt, events);
  });
}

Result<std::optional<HostServiceDeployStatus>> findOwnStart(const Context& ctx,
                                                            const HostBridge& bridge,
                                                            std::string_view serial,
                                                            std::string_view userID,
                                                            const Time& sentAt) {
  Result<HostServiceDeployStatus> status = untilHostAnswers(
      ctx, [&] { return bridge.fetchServiceDeployProgress(ctx, serial, userID); },
      kDeployProgressInterval);
  if (!status) {
    if (status.error().isNotFound()) {
      return std::nullopt;
    }
    return fail(std::move(status).error());
  }
  if (!serviceStartBelongsTo(sentAt, *status)) {
    return std::nullopt;
  }
  return *std::move(status);
}

bool isOwnStartTime(const Time& sentAt, std::int64_t hostTime) {
  if (sentAt.isZero() || hostTime <= 0) {
    return false;
  }
  return hostTime >= (sentAt.seconds() - kStartClockSkew).time_since_epoch().count();
}

bool serviceStartBelongsTo(const Time& sentAt, const HostServiceDeployStatus& status) {
  return isOwnStartTime(sentAt, status.startedAt);
}

bool serviceStartSucceeded(const HostServiceDeployStatus& status) {
  return normalizedWord(status.stage) == kStageCompleted ||
         normalizedWord(status.status) == kServiceStatusComplete;
}

Result<void> followServiceStart(const Context& ctx, const HostBridge& bridge,
                                std::string_view serial, std::string_view userID,
                                const ServiceProgressFn& onProgress,
                                const std::function<Result<void>()>& work) {
  const Clock& clock = ctx.clock();
  OutcomeSlot slot;
  // Sleeps between polls end early when the outcome arrives.
  const auto [wait, outcomeArrived] = ctx.withCancel();
  // Joined on every way out; once `ctx` has ended, the work ends with it at
  // once, so the join does not hold the caller.
  const std::jthread requestTask([&] {
    slot.put(work());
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
