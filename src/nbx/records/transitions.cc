#include "nbx/records/transitions.h"

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "nbx/catalog/public_text.h"

namespace nbx {

namespace {

constexpr std::string_view kCanceledMessage = "部署已中止";
constexpr std::string_view kSucceededMessage = "部署成功";

// No watch verdict: the record has no deployed model to watch.
void clearServiceVerdict(DeploymentRecord& r) {
  r.ServiceHealth = ServiceVerdict::None;
  r.ServiceCheckedAt.reset();
  r.ServiceUnhealthySince.reset();
}

// What every step a run shows sets: where the record stands and how far.
void showStage(DeploymentRecord& r, std::string_view stage, std::string_view message,
               std::int64_t progress, std::int64_t phaseProgress) {
  r.Stage = stage;
  r.Message = message;
  r.Progress = progress;
  r.PhaseProgress = phaseProgress;
}

}  // namespace

void queueDeployment(DeploymentRecord& r, Time now) {
  r.Status = DeploymentStatus::Queued;
  r.Stage = kStageQueued;
  r.Message = stageMessage(kStageQueued);
  r.StartedAt = now;
  appendDeploymentLogText(r, r.Message, now);
}

void queueNewDeployment(DeploymentRecord& r, DeploymentRecord fresh, Time now) {
  fresh.ID = r.ID;
  if (const std::string_view kept = trimSpace(r.DeviceName); !kept.empty()) {
    fresh.DeviceName = kept;
  }
  r = std::move(fresh);
  queueDeployment(r, now);
}

void renameDevice(DeploymentRecord& r, std::string_view name) { r.DeviceName = name; }

void noteCleanupFailed(DeploymentRecord& r, std::string_view error, Time now) {
  appendDeploymentLogText(r, fmt::format("清理算力舱磁盘空间失败: {}", error), now);
}

void notePiAgentConfigWritten(DeploymentRecord& r, std::string_view path) {
  r.PiAgentConfigPath = path;
  r.PiAgentConfigReady = true;
}

void queueRetry(DeploymentRecord& r, std::string_view logText, Time now, std::string_view apiKey) {
  r.HostJob.reset();
  setModelIdentity(r, apiKey);
  r.Status = DeploymentStatus::Queued;
  r.Stage = kStageQueued;
  r.Message = "等待重试";
  r.Error.clear();
  r.StartedAt = now;
  r.FinishedAt = Time();
  r.ElapsedSeconds = 0;
  r.Progress = 0;
  r.PhaseProgress = 0;
  clearTransferFigures(r);
  r.Estimated = false;
  r.TotalFiles = 0;
  r.CompletedFiles = 0;
  r.CurrentFile.clear();
  r.CurrentFileIndex = 0;
  r.Files.clear();
  r.APIURL.clear();
  r.Accessible = false;
  r.PiAgentConfigReady = false;
  appendDeploymentLogText(r, logText, now);
}

void cancelDeployment(DeploymentRecord& r, Time now) {
  r.Status = DeploymentStatus::Canceled;
  r.Stage = kStageCanceled;
  r.Message = kCanceledMessage;
  r.FinishedAt = now;
  r.ElapsedSeconds = now.secondsSince(r.StartedAt);
  appendDeploymentLog(r, now);
}

void cancelOnHost(DeploymentRecord& r, std::string_view why, Time now) {
  r.HostJob.reset();
  r.Status = DeploymentStatus::Canceled;
  r.Stage = kStageCanceled;
  r.Message = kCanceledMessage;
  r.FinishedAt = now;
  r.ElapsedSeconds = now.secondsSince(r.StartedAt);
  appendDeploymentLogText(r, why, now);
}

bool cancelStopsModelService(const DeploymentRecord& r) {
  return isOneOf(r.Status, {DeploymentStatus::Deploying, DeploymentStatus::Starting}) &&
         reachedServiceStart(r);
}

bool reachedServiceStart(const DeploymentRecord& r) {
  // A stage of the service's startup, from its start to the health check.
  const StageInfo* stage = findStage(r.Stage);
  const bool startupStage = stage != nullptr && stage->window.has_value() &&
                            stage->rank >= findStage(kStageStarting)->rank;
  return startupStage || r.Progress >= kServiceStartProgress;
}

namespace {

std::string_view pendingReleaseMessage(ReleaseReason reason) {
  switch (reason) {
    case ReleaseReason::Cancel:
      return "部署已中止，正在结束主项目上的任务";
    case ReleaseReason::Delete:
      return "正在删除部署，等待主项目结束任务";
    case ReleaseReason::Stop:
      return "正在停止 AI 模型";
    case ReleaseReason::Leftover:
    case ReleaseReason::None:
      break;
  }
  return "";
}

}  // namespace

void beginRelease(DeploymentRecord& r, HostRelease release, Time now) {
  release.message = r.Message;
  const std::string_view pending = pendingReleaseMessage(release.reason);
  r.Release = std::move(release);
  if (!pending.empty()) {
    r.Message = pending;
    appendDeploymentLog(r, now);
  }
}

void noteJobReleased(DeploymentRecord& r) {
  if (r.Release && r.Release->job) {
    if (r.HostJob == r.Release->job) {
      r.HostJob.reset();
    }
    r.Release->job.reset();
  }
}

void noteServiceReleased(DeploymentRecord& r) {
  if (r.HostJob && r.HostJob->kind == HostWorkKind::ServiceStart) {
    r.HostJob.reset();
  }
  if (r.Release) {
    r.Release->stopService = false;
    r.Release->stoppedService = true;
  }
}

void noteServiceRemoved(DeploymentRecord& r) {
  if (r.Release) {
    r.Release->removeService = false;
    r.Release->removedService = true;
  }
}

void closeRelease(DeploymentRecord& r, Time now) {
  const std::optional<HostRelease> release = std::exchange(r.Release, std::nullopt);
  if (!release) {
    return;
  }
  switch (release->reason) {
    case ReleaseReason::Cancel:
      r.Message = release->stoppedService ? "部署已中止，正在启动的 AI 模型已停止，模型文件已保留"
                                          : kCanceledMessage;
      appendDeploymentLog(r, now);
      return;
    case ReleaseReason::Stop:
      stopService(r, now);
      return;
    case ReleaseReason::Leftover:
    case ReleaseReason::Delete:
    case ReleaseReason::None:
      r.Message = release->message;
      return;
  }
}

void noteReleaseFailed(DeploymentRecord& r, std::string_view error, Time now) {
  const std::optional<HostRelease> release = std::exchange(r.Release, std::nullopt);
  if (!release) {
    return;
  }
  r.Message = release->message;
  if (release->reason == ReleaseReason::Stop) {
    return;  // the service runs on, as the record says
  }
  if (release->stopService) {
    // The service the stop missed stays on the record, for a later delete.
    r.HostJob = HostWork{.kind = HostWorkKind::ServiceStart, .serialNumber = r.SerialNumber};
  }
  switch (release->reason) {
    case ReleaseReason::Cancel:
      r.Message = release->stopService && !release->job ? "部署已中止，但正在启动的 AI 模型未能停止"
                                                         : "部署已中止，但主项目任务未能取消";
      break;
    case ReleaseReason::Leftover:
      return;  // the run's own failure is what the record says
    case ReleaseReason::Delete:
    case ReleaseReason::Stop:
    case ReleaseReason::None:
      break;
  }
  r.Error = publicServiceText(error);
  appendDeploymentLog(r, now);
}

void noteDeleteUnwritten(DeploymentRecord& r, Time now) {
  const std::optional<HostRelease> release = std::exchange(r.Release, std::nullopt);
  if (!release || !release->removedService) {
    // Nothing of the pod went: the record stays as it was.
    if (release) {
      r.Message = release->message;
    }
    return;
  }
  r.HostJob.reset();
  if (isOneOf(r.Status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped})) {
    clearServiceVerdict(r);
    r.Status = DeploymentStatus::Stopped;
    r.Stage = kStageStopped;
    r.Accessible = false;
    r.MemoryUsageBytes = 0;
    r.FinishedAt = now;
    r.ElapsedSeconds = now.secondsSince(r.StartedAt);
  }
  r.Message = "模型服务已删除";
  appendDeploymentLog(r, now);
}

void stopService(DeploymentRecord& r, Time now) {
  r.HostJob.reset();
  clearServiceVerdict(r);
  r.AutoRestarts.clear();
  r.Status = DeploymentStatus::Stopped;
  r.Stage = kStageStopped;
  r.Message = "AI 模型已停止，模型文件已保留";
  r.Accessible = false;
  r.MemoryUsageBytes = 0;
  r.FinishedAt = now;
  r.ElapsedSeconds = now.secondsSince(r.StartedAt);
  appendDeploymentLog(r, now);
}

void startService(DeploymentRecord& r, Time now, std::string_view apiKey) {
  r.HostJob.reset();
  clearServiceVerdict(r);
  r.AutoRestarts.clear();
  r.Status = DeploymentStatus::Starting;
  r.Stage = kStageStarting;
  r.Message = "正在启动 AI 模型";
  r.Accessible = false;
  r.Progress = kServiceStartProgress;
  r.PhaseProgress = 0;
  r.Error.clear();
  r.StartedAt = now;
  r.FinishedAt = Time();
  setModelIdentity(r, apiKey);
}

void noteServiceProbe(DeploymentRecord& r, Time checkedAt) { r.ServiceCheckedAt = checkedAt; }

void showServiceVerdict(DeploymentRecord& r, ServiceVerdict verdict, std::string_view message,
                        std::optional<Time> unhealthySince, std::string_view logLine, Time now) {
  r.ServiceHealth = verdict;
  r.ServiceUnhealthySince = unhealthySince;
  r.Message = message;
  if (!logLine.empty()) {
    appendDeploymentLogText(r, logLine, now);
  }
}

void noteAutoRestartLimit(DeploymentRecord& r, Time now) {
  appendDeploymentLogText(r, kAutoRestartLimitLine, now);
}

void forgetServiceVerdict(DeploymentRecord& r) {
  r.ServiceHealth = ServiceVerdict::Unknown;
  r.ServiceUnhealthySince.reset();
  r.Message = kSucceededMessage;
}

bool resumeAfterRestart(DeploymentRecord& r, Time now) {
  const auto resumes = std::ranges::count_if(r.Logs, [&](const DeploymentLog& line) {
    return line.Message == kResumedLogLine && line.Timestamp >= r.StartedAt;
  });
  if (resumes < kMaxResumes) {
    appendDeploymentLogText(r, kResumedLogLine, now);
    return true;
  }
  const std::string reason =
      fmt::format("服务已 {} 次重启后继续部署仍未完成，不再自动继续，请重试", kMaxResumes);
  if (r.Status == DeploymentStatus::Starting) {
    failStart(r, reason, now);
  } else {
    failDeployment(r, reason, "", now);
  }
  appendDeploymentLog(r, now);
  return false;
}

void showRunStep(DeploymentRecord& r, const RunStep& step) {
  if (step.status != DeploymentStatus::None) {
    r.Status = step.status;
  }
  showStage(r, step.stage, stageMessage(step.stage), step.progress, step.phaseProgress);
  clearTransferFigures(r);
  r.Estimated = false;
}

void showPreparation(DeploymentRecord& r, const StageProgress& shown,
                     const ArtifactProgress& snapshot) {
  showStage(r, shown.stage, shown.message, shown.progress, shown.phaseProgress);
  r.CurrentBytes = snapshot.CurrentBytes;
  r.TotalBytes = snapshot.TotalBytes;
  r.SpeedBytesPerSecond = snapshot.SpeedBytesPerSecond;
  r.ETASeconds = snapshot.ETASeconds;
  r.Estimated = snapshot.Estimated;
  r.TotalFiles = snapshot.TotalFiles;
  r.CompletedFiles = snapshot.CompletedFiles;
  r.CurrentFile = snapshot.CurrentFile;
  r.CurrentFileIndex = snapshot.CurrentFileIndex;
  r.Files = snapshot.Files;
}

void showStartup(DeploymentRecord& r, const StageProgress& shown, std::int64_t currentBytes,
                 std::int64_t totalBytes, bool estimated) {
  showStage(r, shown.stage, shown.message, shown.progress, shown.phaseProgress);
  r.CurrentBytes = currentBytes;
  r.TotalBytes = totalBytes;
  r.SpeedBytesPerSecond = 0;
  r.ETASeconds = 0;
  r.Estimated = estimated;
}

void followHostWork(DeploymentRecord& r, const HostWork& work) { r.HostJob = work; }

void endHostWork(DeploymentRecord& r) { r.HostJob.reset(); }

void showStoppingFailedStart(DeploymentRecord& r, FailedStartCause cause) {
  r.Stage = kStageStopping;
  switch (cause) {
    case FailedStartCause::Failed:
      r.Message = "模型服务启动失败，正在停止并释放显存";
      break;
    case FailedStartCause::StartLimit:
      r.Message = "模型服务启动超时，正在停止并释放显存";
      break;
    case FailedStartCause::RunLimit:
      r.Message = "部署超过 6 小时，正在停止并释放显存";
      break;
  }
  r.Estimated = false;
}

void failDeployment(DeploymentRecord& r, std::string_view error, std::string_view apiURL,
                    Time now) {
  r.Status = DeploymentStatus::Failed;
  r.Stage = kStageFailed;
  r.Message = publicServiceText("部署失败");
  r.Error = publicServiceText(error);
  r.APIURL = apiURL;
  r.FinishedAt = now;
}

void failStart(DeploymentRecord& r, std::string_view error, Time now) {
  clearServiceVerdict(r);
  r.Status = DeploymentStatus::Stopped;
  r.Stage = kStageStopped;
  r.Message = "AI 模型启动失败，模型文件已保留";
  r.Error = publicServiceText(error);
  r.Accessible = false;
  r.MemoryUsageBytes = 0;
  r.FinishedAt = now;
}

void completeDeployment(DeploymentRecord& r, std::string_view apiURL,
                        std::string_view piAgentConfigPath, const Result<void>& piAgentWritten,
                        Time now) {
  r.HostJob.reset();
  r.Status = DeploymentStatus::Succeeded;
  r.Stage = kStageReady;
  r.Message = kSucceededMessage;
  clearServiceVerdict(r);
  r.ServiceHealth = ServiceVerdict::Unknown;
  r.Progress = 100;
  r.PhaseProgress = 100;
  clearTransferFigures(r);
  r.Estimated = false;
  r.APIURL = apiURL;
  r.Accessible = true;
  r.PiAgentConfigPath = piAgentConfigPath;
  r.PiAgentConfigReady = piAgentWritten.has_value();
  r.FinishedAt = now;
  if (!piAgentWritten) {
    appendDeploymentLogText(
        r, fmt::format("Pi Agent 配置文件自动生成失败: {}", piAgentWritten.error().text), now);
  }
}

}  // namespace nbx
