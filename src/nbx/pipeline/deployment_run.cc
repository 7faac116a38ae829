/*
 * Carries one stored record from its first check to an answering model service. The steps hand on
 * a value (the pod, the drive root, the compose text) or end the run with a worded failure, while
 * progress goes from the preparation and startup callbacks straight into the record store. The
 * record as it was at the start decides which steps are skipped, since stored host work or a later
 * stage means an earlier run did them. Conflicts are stopped before the image is prepared, and the
 * compose text needs both the pod's address and the drive root.
 */
#include "nbx/pipeline/deployment_run.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.h"
#include "nbx/catalog/model.h"
#include "nbx/devices/conflicts.h"
#include "nbx/devices/device_resolution.h"
#include "nbx/pipeline/host_outage.h"
#include "nbx/pipeline/image_preparation.h"
#include "nbx/pipeline/retry.h"
#include "nbx/pipeline/run_outcome.h"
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
// Starts at the same 10 as kStopping, so the figure stays put whether or not there was something
// to stop.
constexpr RunStep kDownloading{DeploymentStatus::None, kStageDownloading, 10, 0};
constexpr RunStep kPulling{DeploymentStatus::None, kStagePulling, kImageReadyProgress, 0};

}  // namespace

// The image description, job policy and gate slot are held by value, the rest by reference: id,
// ctx, record, limits and events must outlive the run.
DeploymentRun::DeploymentRun(const HostBridge& bridge, RecordStore& state,
                             DeviceCache& devices, HostWorkOwner& owner, BinarySemaphore& artifactMu, const RunLimits& limits,
                             const std::string& id, const Context& ctx,
                             const DeploymentRecord& record, HostJobPolicy jobs,
                             const StepEvents& events, std::optional<SemaphoreSlot> admitted)
    : bridge_(bridge),
      state_(state),
      devices_(devices),
      owner_(owner),
      artifactMu_(artifactMu),
      limits_(limits),
      id_(id),
      ctx_(ctx),
      record_(record),
      image_(runtimeImageDescriptor()),
      jobs_(std::move(jobs)),
      events_(events),
      admitted_(std::move(admitted)) {}

RunResult<std::string> DeploymentRun::run() {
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
  // Stored start work means the image was prepared before, so only the drive root is looked up
  // again. Stored preparation work still goes through prepareRuntimeImage, which takes the job up.
  RunResult<std::string> root =
      storedWork(HostWorkKind::ServiceStart) ? preparedRoot() : prepareRuntimeImage();
  if (!root) {
    return std::unexpected(root.error());
  }
  Result<std::string> compose = composeForRecord(record_, pod->ip, *root);
  if (!compose) {
    // No prefix here: a concurrency of 9 shows as "concurrency must be between 1 and 8".
    return failRun(stepError(ctx_, compose.error()));
  }
  return startService(*std::move(compose), *pod);
}

// For plain errors only; steps that already return a RunError have their text prefixed where they
// are called.
std::unexpected<RunError> DeploymentRun::failStep(std::string_view prefix,
                                                  const Error& error) const {
  return failRun(prefixed(prefix, stepError(ctx_, error)));
}

void DeploymentRun::show(const RunStep& step) { state_.updateRecord(id_, showRunStep(step)); }

const HostWork* DeploymentRun::storedWork(HostWorkKind kind) const {
  return record_.HostJob && record_.HostJob->kind == kind ? &*record_.HostJob : nullptr;
}

bool DeploymentRun::pastConflictStop() const {
  if (record_.HostJob) {
    return true;
  }
  const StageInfo* reached = findStage(record_.Stage);
  // Strictly later: a record left at the stopping stage itself checks and stops again, because its
  // run may have ended before the stop request went out. A stage findStage does not know counts as
  // not past.
  return reached != nullptr && reached->rank > findStage(kStageStopping)->rank;
}

RunResult<void> DeploymentRun::stopConfirmedConflicts() {
  if (!record_.StopExisting && !record_.StopProtected) {
    return {};
  }
  const Salvaged<HostProcessStatus> status = withRetries(
      ctx_, [&] { return bridge_.fetchProcessStatus(ctx_, record_.SerialNumber, record_.UserID); },
      Resend::Transient, {"process status", &events_});
  if (status.error) {
    return failStep("重新检查冲突服务失败，为保护现有服务未执行停止操作: ", *status.error);
  }
  const ProcessConflicts conflicts =
      classifyProcessConflicts(status.value.ollamaPs, status.value.services);
  const std::set<std::string> confirmed = processIDSet(record_.ProtectedProcessIDs);
  // One unconfirmed ID is enough to refuse: with "comfy" found and only "other" confirmed, nothing
  // is stopped. Without StopProtected the result is false even when the IDs match, so confirming
  // replaceable services never covers a protected one.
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
  // The pod's own model service goes too (an older install, another
  // record's model): its memory must be free before the model loads again.
  stopList = uniqueStrings(stopList);
  // Returns before the stage is shown, so a run with nothing to stop logs no stopping line.
  if (stopList.empty()) {
    return {};
  }
  show(kStopping);
  // Asked before the stop request, so a host that cannot stop single services is sent none.
  if (Result<void> able = withRetries(
          ctx_, [&] { return bridge_.requireSelectiveProcessStop(ctx_, record_.UserID); },
          Resend::Transient, {"capabilities", &events_});
      !able) {
    return failStep("主项目不支持安全停止冲突模型服务: ", able.error());
  }
  const ProcessStopRequest stop{.packageIds = std::move(stopList)};
  const Result<void> stopped = withRetries(
      ctx_, [&] { return bridge_.stopProcesses(ctx_, record_.SerialNumber, stop, record_.UserID); },
      Resend::Transient, {"stop conflicting services", &events_});
  if (!stopped) {
    return failStep("停止已确认的冲突模型服务失败: ", stopped.error());
  }
  return {};
}

RunResult<Device> DeploymentRun::resolvePod() {
  const auto resolve = [&] {
    return resolveDeploymentDevice(ctx_, bridge_, devices_, record_.UserID, record_.SerialNumber);
  };
  Result<Device> pod = record_.HostJob
                           ? untilHostAnswers(ctx_, resolve, kHostJobPollInterval)
                           : withRetries(ctx_, resolve, Resend::Transient, {"devices", &events_});
  if (!pod) {
    return failStep("刷新算力舱信息失败: ", pod.error());
  }
  return *std::move(pod);
}

RunResult<std::string> DeploymentRun::preparedRoot() {
  Result<std::string> root = networkDriveRoot(record_.UserID);
  if (!root) {
    return failStep("准备模型失败: ", root.error());
  }
  return *std::move(root);
}

RunResult<std::string> DeploymentRun::prepareRuntimeImage() {
  show(kDownloading);
  // Stays empty when nothing is stored, and the preparation then starts from the beginning.
  std::optional<HostWork> resumed;
  if (record_.HostJob && isPreparationWork(record_.HostJob->kind)) {
    resumed = record_.HostJob;
  }
  // The exchange passes the gate slot on and leaves admitted_ empty; a plain move would leave the
  // optional engaged around a moved-from slot.
  auto prepared = prepareArtifactsWithFileProgress(
      ctx_, bridge_, artifactMu_, record_.SerialNumber, record_.UserID,
      {.onProgress = [this](const ArtifactProgress& snapshot) { showPreparation(snapshot); },
       .onLogLine = [this](std::string_view line) { state_.appendRecordLog(id_, line); },
       .onHostWork = [this](const std::optional<HostWork>& work) { return keepHostWork(work); },
       .events = &events_,
       .gate = {.owner = &owner_, .recordID = id_}},
      {.resumed = std::move(resumed), .jobs = jobs_}, std::exchange(admitted_, std::nullopt));
  if (!prepared) {
    return failRun(prefixed("准备模型失败: ", std::move(prepared).error()));
  }
  return std::move(prepared->Root);
}

bool DeploymentRun::keepHostWork(const std::optional<HostWork>& work) {
  if (!work) {
    return state_.updateRecord(id_, endHostWork());
  }
  // The record's pod is set on a copy, whatever serial number the step reported.
  HostWork onPod = *work;
  onPod.serialNumber = record_.SerialNumber;
  return state_.updateRecord(id_, followHostWork(onPod));
}

void DeploymentRun::showPreparation(const ArtifactProgress& snapshot) {
  showPreparationSnapshot(state_, id_, image_, snapshot);
}

RunResult<std::string> DeploymentRun::startService(std::string compose, const Device& pod) {
  ServiceStart start(state_, bridge_, serviceTargetOf(record_, ctx_, events_, owner_),
                     limits_.serviceStartTimeout, storedStartSentAt(record_));
  show(kPulling);
  StartupPhaseSequencer sequencer(
      ctx_, limits_.phaseDwell,
      [this](const HostServiceDeployStatus& status) { showStartupPhase(status); });
  // Published before the deploy request, so a starting phase is on its way to the record while
  // that request is still open.
  HostServiceDeployStatus first = startupPhaseStatusFrom(kStageStarting, 0, {});
  first.serviceId = kModelServiceId;
  sequencer.Publish(first);
  const auto publish = [&](const HostServiceDeployStatus& status) { sequencer.Publish(status); };
  if (RunResult<void> deployed = start.deploy(std::move(compose), publish); !deployed) {
    return failRun(prefixed("启动AI模型失败: ", std::move(deployed).error()));
  }
  // Worked out before the health wait, so a service that started but never answered keeps its
  // address on the failed record. A failed deploy has returned by then and leaves none.
  std::string apiURL = modelAPIURL(pod.ip);
  const auto publishEstimate = [&](const StageProgress& estimate) {
    sequencer.Publish(estimatedStartupStatus(std::string(kModelServiceId), estimate));
  };
  // The error already names the health check, so it gets no prefix, only the address.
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

void DeploymentRun::showStartupPhase(const HostServiceDeployStatus& status) {
  // A status without a usable count, such as total 0 or current -1, is shown as an estimate even
  // when not marked as one; 0 of 4 still counts as measured.
  const bool estimated = status.estimated || status.total < 1 || status.current < 0 ||
                         status.status == kServiceStatusEstimated;
  showServiceStatus(state_, id_, status, estimated);
}

}  // namespace nbx
