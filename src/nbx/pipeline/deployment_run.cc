// The deployment run, top to bottom: re-check the pod and stop the services
// the user confirmed, resolve the pod, prepare the runtime image, compose the
// model server, start it and follow its startup, wait until it answers, and
// close the record. Each step either hands on what the next needs or fails
// with the text the record shows; the run has one failure exit.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.h"
#include "nbx/catalog/model.h"
#include "nbx/devices/conflicts.h"
#include "nbx/devices/device_resolution.h"
#include "nbx/pipeline/image_preparation.h"
#include "nbx/pipeline/retry.h"
#include "nbx/pipeline/run_outcome.h"
#include "nbx/pipeline/runner.h"
#include "nbx/pipeline/service_start.h"
#include "nbx/progress/startup_estimate.h"
#include "nbx/progress/startup_sequencer.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

// The fixed record updates of the run, with their stages' texts; the
// progress callbacks fill in the stretches between them. Only the first sets
// the status.
constexpr RunStep kChecking{DeploymentStatus::Deploying, kStageChecking, 5, 100};
constexpr RunStep kStopping{DeploymentStatus::None, kStageStopping, 10, 100};
constexpr RunStep kDownloading{DeploymentStatus::None, kStageDownloading, 10, 0};
constexpr RunStep kPulling{DeploymentStatus::None, kStagePulling, kImageReadyProgress, 0};

class DeploymentRun {
 public:
  DeploymentRun(const HostBridge& bridge, DeploymentState& state, BinarySemaphore& artifactMu,
                const RunLimits& limits, const std::string& id, const Context& ctx,
                const DeploymentRecord& record, HostJobPolicy jobs,
                std::optional<SemaphoreSlot> admitted)
      : bridge_(bridge),
        state_(state),
        artifactMu_(artifactMu),
        limits_(limits),
        id_(id),
        ctx_(ctx),
        record_(record),
        image_(runtimeImageDescriptor()),
        jobs_(std::move(jobs)),
        admitted_(std::move(admitted)) {}

  // The whole run up to a model service that answers, at the returned URL.
  // A run that an earlier process of the service left goes on from the host
  // work its record stored, skipping the steps before it.
  RunResult<std::string> run() {
    show(kChecking);
    if (!pastConflictStop()) {
      if (RunResult<void> stopped = stopConfirmedConflicts(); !stopped) {
        return std::unexpected(stopped.error());
      }
    }
    RunResult<Device> pod = resolvePod();
    if (!pod) {
      return std::unexpected(pod.error());
    }
    RunResult<std::string> root =
        storedWork(HostWorkKind::ServiceStart) ? preparedRoot() : prepareRuntimeImage();
    if (!root) {
      return std::unexpected(root.error());
    }
    Result<std::string> compose = composeForRecord(record_, pod->ip, *root);
    if (!compose) {
      return failRun(stepError(ctx_, compose.error()));
    }
    return startService(*std::move(compose), *pod);
  }

 private:
  // A step's failure with `error`, its text after `prefix`.
  std::unexpected<RunError> failStep(std::string_view prefix, const Error& error) const {
    return failRun(prefixed(prefix, stepError(ctx_, error)));
  }

  void show(const RunStep& step) {
    state_.updateRecord(id_, [&](DeploymentRecord& r) { showRunStep(r, step); });
  }

  // The stored host work of `kind`, when the run resumes one.
  const HostWork* storedWork(HostWorkKind kind) const {
    return record_.HostJob && record_.HostJob->kind == kind ? &*record_.HostJob : nullptr;
  }

  // True when an earlier run of the record got past the conflict stop: it
  // stored host work, or showed a later stage. The stop is not repeated.
  bool pastConflictStop() const {
    if (record_.HostJob) {
      return true;
    }
    const StageInfo* reached = findStage(record_.Stage);
    return reached != nullptr && reached->rank > findStage(kStageStopping)->rank;
  }

  // Only when the user confirmed stopping: the pod is asked again, and
  // nothing is stopped unless every protected service found was confirmed.
  // This deployment's own model service is never a conflict.
  RunResult<void> stopConfirmedConflicts() {
    if (!record_.StopExisting && !record_.StopProtected) {
      return {};
    }
    const Salvaged<HostProcessStatus> status = withRetries(ctx_, [&] {
      return bridge_.fetchProcessStatus(ctx_, record_.SerialNumber, record_.UserID);
    });
    if (status.error) {
      return failStep("重新检查冲突服务失败，为保护现有服务未执行停止操作: ", *status.error);
    }
    const ProcessConflicts conflicts =
        classifyProcessConflicts(status.value.ollamaPs, status.value.services);
    const std::set<std::string> confirmed = processIDSet(record_.ProtectedProcessIDs);
    const bool protectedConfirmed =
        record_.StopProtected && std::ranges::all_of(conflicts.protectedIDs, [&](const auto& id) {
          return confirmed.contains(id);
        });
    if (!conflicts.protectedIDs.empty() && !protectedConfirmed) {
      return failRun({.error = errorf("检测到未确认的受保护模型服务，请重新确认后重试。")});
    }
    // Replaceable services go too, even when only protected ones were confirmed.
    std::vector<std::string> stopList = conflicts.replaceableIDs;
    if (record_.StopProtected) {
      stopList.insert(stopList.end(), conflicts.protectedIDs.begin(), conflicts.protectedIDs.end());
    }
    stopList = uniqueStrings(stopList);
    std::erase(stopList, kModelServiceId);
    if (stopList.empty()) {
      return {};
    }
    show(kStopping);
    if (Result<void> able = withRetries(
            ctx_, [&] { return bridge_.requireSelectiveProcessStop(ctx_, record_.UserID); });
        !able) {
      return failStep("主项目不支持安全停止冲突模型服务: ", able.error());
    }
    const ProcessStopRequest stop{.packageIds = std::move(stopList)};
    const Result<void> stopped = withRetries(ctx_, [&] {
      return bridge_.stopProcesses(ctx_, record_.SerialNumber, stop, record_.UserID);
    });
    if (!stopped) {
      return failStep("停止已确认的冲突模型服务失败: ", stopped.error());
    }
    return {};
  }

  // The pod as the host lists it now. A run that resumes host work waits up
  // to a minute for a host that is not up yet, as its first question about
  // that work would.
  RunResult<Device> resolvePod() {
    const auto resolve = [&] {
      return resolveDeploymentDevice(ctx_, bridge_, state_, record_.UserID, record_.SerialNumber);
    };
    Result<Device> pod =
        record_.HostJob ? untilHostAnswers(ctx_, resolve, kPollOutageLimit, kHostJobPollInterval)
                        : withRetries(ctx_, resolve);
    if (!pod) {
      return failStep("刷新算力舱信息失败: ", pod.error());
    }
    return *std::move(pod);
  }

  // The network drive root of a run that prepared the image before.
  RunResult<std::string> preparedRoot() {
    Result<std::string> root = networkDriveRoot(record_.UserID);
    if (!root) {
      return failStep("准备模型失败: ", root.error());
    }
    return *std::move(root);
  }

  // Waits until no other preparation runs in the service, then makes sure
  // the pod holds the image. The host job it follows is kept on the record.
  RunResult<std::string> prepareRuntimeImage() {
    show(kDownloading);
    std::optional<HostWork> resumed;
    if (record_.HostJob && isPreparationWork(record_.HostJob->kind)) {
      resumed = record_.HostJob;
    }
    auto prepared = prepareArtifactsWithFileProgress(
        ctx_, bridge_, artifactMu_, record_.SerialNumber, record_.UserID,
        {.onProgress = [this](const ArtifactProgress& snapshot) { showPreparation(snapshot); },
         .onLogLine = [this](std::string_view line) { state_.appendRecordLog(id_, line); },
         .onHostWork = [this](const std::optional<HostWork>& work) { return keepHostWork(work); }},
        {.resumed = std::move(resumed), .jobs = jobs_}, std::exchange(admitted_, std::nullopt));
    if (!prepared) {
      return failRun(prefixed("准备模型失败: ", std::move(prepared).error()));
    }
    return std::move(prepared->Root);
  }

  // Keeps the host work a step follows on the record; every job of the run
  // is for the record's pod. False when the record refused it.
  bool keepHostWork(const std::optional<HostWork>& work) {
    return state_.updateRecord(id_, [&](DeploymentRecord& r) {
      if (work) {
        HostWork onPod = *work;
        onPod.serialNumber = record_.SerialNumber;
        followHostWork(r, onPod);
      } else {
        endHostWork(r);
      }
    });
  }

  void showPreparation(const ArtifactProgress& snapshot) {
    showPreparationSnapshot(state_, id_, image_, snapshot);
  }

  // Deploys the service and waits until it answers, all within the start
  // limit; the startup phases reach the record through the sequencer.
  RunResult<std::string> startService(std::string compose, const Device& pod) {
    const HostWork* stored = storedWork(HostWorkKind::ServiceStart);
    ServiceStart start(
        state_, bridge_,
        {.recordID = id_, .serial = record_.SerialNumber, .userID = record_.UserID, .runCtx = ctx_},
        limits_.serviceStartTimeout,
        stored != nullptr ? std::optional(stored->sentAt) : std::nullopt);
    show(kPulling);
    StartupPhaseSequencer sequencer(
        ctx_, limits_.phaseDwell,
        [this](const HostServiceDeployStatus& status) { showStartupPhase(status); });
    HostServiceDeployStatus first = startupPhaseStatusFrom(kStageStarting, 0, {});
    first.serviceId = kModelServiceId;
    sequencer.Publish(first);
    const auto publish = [&](const HostServiceDeployStatus& status) { sequencer.Publish(status); };
    if (RunResult<void> deployed = start.deploy(std::move(compose), publish); !deployed) {
      return failRun(prefixed("启动AI模型失败: ", std::move(deployed).error()));
    }
    std::string apiURL = modelAPIURL(pod.ip);
    const auto publishEstimate = [&](const StageProgress& estimate) {
      sequencer.Publish(estimatedStartupStatus(std::string(kModelServiceId), estimate));
    };
    if (RunResult<void> healthy = start.waitHealthy(publishEstimate); !healthy) {
      RunError failed = std::move(healthy).error();
      failed.apiURL = std::move(apiURL);
      return failRun(std::move(failed));
    }
    // Shows the last phase for its dwell. The service answers: even a cancel
    // during the dwell goes on to complete (the record itself stays cancelled).
    sequencer.Finish();
    return apiURL;
  }

  void showStartupPhase(const HostServiceDeployStatus& status) {
    const bool estimated = status.estimated || status.total < 1 || status.current < 0 ||
                           status.status == kServiceStatusEstimated;
    showServiceStatus(state_, id_, status, estimated);
  }

  const HostBridge& bridge_;
  DeploymentState& state_;
  BinarySemaphore& artifactMu_;  // admits one preparation in the service
  const RunLimits& limits_;
  const std::string& id_;
  const Context& ctx_;
  const DeploymentRecord& record_;  // as it was when the run began
  const RuntimeImageDescriptor image_;
  const HostJobPolicy jobs_;
  std::optional<SemaphoreSlot> admitted_;  // the gate, taken for a stored job before the run
};

}  // namespace

void DeploymentRunner::runDeployment(const std::string& id, std::optional<SemaphoreSlot> admitted) {
  const std::optional<ActiveRun> run = beginRun(
      id, [](const DeploymentRecord& r) { return r.Status != DeploymentStatus::Canceled; });
  if (!run) {
    return;
  }
  DeploymentRun deployment(bridge_, state_, artifactMu, limits_, id, run->ctx, run->record(),
                           jobPolicy(), std::move(admitted));
  const RunResult<std::string> apiURL = deployment.run();
  if (!apiURL) {
    closeFailedRun(*run, apiURL.error(), [&](const RunError& failed) {
      finishRecord(state_, id, failed.error.text, failed.apiURL);
    });
    return;
  }
  completeRecord(state_, id, *apiURL);
}

}  // namespace nbx
