// Running a deployment again: retry of a failed one, and the cleanup of a
// pod whose disk was full before the retry; stop and start of a deployed
// model service. Neither removes what earlier runs left on the drive or pod
// (beyond the cleanup's images), so a new run starts from what is there.
#include <fmt/core.h>

#include "base/text.h"
#include "nbx/api/deployments_api.h"
#include "nbx/api/record_profile.h"
#include "nbx/bridge/host_errors.h"
#include "nbx/catalog/model.h"

namespace nbx {

namespace {

constexpr std::chrono::seconds kCleanupTimeout{120};
// A double, so that the reclaimed size keeps its fraction: 1610612736 bytes give 1.50 GiB.
constexpr double kBytesPerGiB = 1073741824.0;

}  // namespace

// Gives the reply that refuses a new run, or nullopt when the run may go ahead. It works inside
// the caller's Edit, so the answer holds for as long as that Edit is open.
std::optional<ApiReply> DeploymentsAPI::refuseRerun(DeploymentState::Edit& edit,
                                                    const DeploymentRecord& record) {
  // A cancel function still registered for this record means its last run has not finished winding
  // down, although the record may already read as failed.
  if (edit.cancelFunction(record.ID)) {
    return errorReply(409, "上一次部署仍在收尾，请稍后重试");
  }
  // The record's own ID is passed to leave it out of the search; another deployment of this user
  // on the same pod refuses the run, and its ID goes into the reply.
  if (const DeploymentRecord* busy =
          edit.inProgressOnPod(record.UserID, record.SerialNumber, record.ID)) {
    return jsonReply(409,
                     InProgressBody{.error = std::string(kPodBusy), .deploymentId = busy->ID});
  }
  return std::nullopt;
}

// Resets the record for a new run and writes it, all inside the caller's Edit. An empty
// `resultLine` adds no second log line.
std::expected<DeploymentRecord, ApiReply> DeploymentsAPI::resetForRerun(
    DeploymentState::Edit& edit, DeploymentRecord& record, std::string_view logText,
    std::string_view resultLine) {
  // Kept for the rollback: when the write fails, the record in memory returns to its failed state
  // and can be retried again.
  const DeploymentRecord before = record;
  const Time now = edit.now();
  resetRecordForRetry(record, logText, now, state_.modelAPIKey());
  if (!resultLine.empty()) {
    appendDeploymentLogText(record, resultLine, now);
  }
  if (Result<void> written = edit.flush(); !written) {
    record = before;
    return std::unexpected(errorReply(500, written.error().text));
  }
  // A clone, because the caller uses it after its Edit has ended, when the record itself may no
  // longer be read.
  return cloneDeploymentRecord(record);
}

ApiReply DeploymentsAPI::retry(const std::string& id, const std::string& userID) {
  // Held until the run has been started, so that two requests cannot both pass the checks and
  // start a run on one pod.
  const DeploymentState::DeploymentStartLock startLock(state_);
  std::expected<DeploymentRecord, ApiReply> queued;
  {
    DeploymentState::Edit edit(state_);
    DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    if (record->Status != kStatusFailed) {
      return errorReply(409, "只有失败的部署才能重试");
    }
    if (std::optional<ApiReply> refused = refuseRerun(edit, *record)) {
      return *refused;
    }
    queued = resetForRerun(edit, *record, "用户请求重试部署，保留已有下载进度", {});
  }
  if (!queued) {
    return queued.error();
  }
  // Reached only after the reset has been written and the Edit is closed; a failed write returns
  // above without starting a run.
  runner_.startDeployment(id);
  return jsonReply(202, *queued);
}

// Works in three steps: check under an Edit, clean the pod with no Edit open, then look the record
// up again and reset it. The host call can take up to two minutes, so the store is not held during
// it.
ApiReply DeploymentsAPI::cleanup(const Context& ctx, const std::string& id,
                                 const std::string& userID) {
  // Held across the host call too: no other start action may pass meanwhile.
  const DeploymentState::DeploymentStartLock startLock(state_);
  std::string serial;
  {
    DeploymentState::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    if (record->Status != kStatusFailed || !deploymentFailedForDiskSpace(*record)) {
      return errorReply(409, "只有因算力舱磁盘空间不足失败的部署才能清理后重试");
    }
    if (std::optional<ApiReply> refused = refuseRerun(edit, *record)) {
      return *refused;
    }
    // Copied out, since the record pointer is of no use once this Edit closes.
    serial = record->SerialNumber;
  }
  const auto [cleanupCtx, endCleanup] = ctx.withTimeout(kCleanupTimeout);
  const Result<ImageCleanupResponse> cleaned = bridge_.cleanupImages(cleanupCtx, serial, userID);
  endCleanup();
  std::expected<DeploymentRecord, ApiReply> queued;
  {
    DeploymentState::Edit edit(state_);
    DeploymentRecord* record = edit.userRecord(id, userID);
    if (!cleaned) {
      // The failure is logged only on a record that still exists and is still failed; the reply is
      // 502 either way. The log gets the normalized message, the reply the host's own text.
      if (record != nullptr && record->Status == kStatusFailed) {
        appendDeploymentLogText(
            *record,
            fmt::format("清理算力舱磁盘空间失败: {}", normalizeHostErrorMessage(cleaned.error().text)),
            edit.now());
        edit.flush().ignoreError();  // the next write carries the line
      }
      return errorReply(502, fmt::format("清理算力舱磁盘空间失败: {}", cleaned.error().text));
    }
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    // The same test as before the host call, repeated because the record could change while no
    // Edit was open.
    if (record->Status != kStatusFailed || !deploymentFailedForDiskSpace(*record)) {
      return errorReply(409, "部署状态已变化，请刷新后重试");
    }
    queued = resetForRerun(
        edit, *record, "用户确认清理磁盘空间后重新部署，保留已有下载进度",
        fmt::format("磁盘清理完成：删除 {} 个镜像，回收 {:.2f} GiB，临时归档已删除：{}",
                    cleaned->imagesDeleted,
                    static_cast<double>(cleaned->spaceReclaimed) / kBytesPerGiB,
                    cleaned->tempArchiveRemoved));
  }
  if (!queued) {
    return queued.error();
  }
  runner_.startDeployment(id);
  return jsonReply(202, *queued);
}

ApiReply DeploymentsAPI::stop(const Context& ctx, const std::string& id,
                              const std::string& userID) {
  std::string serial;
  {
    DeploymentState::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    // A stopped record is accepted too, so repeating a stop asks the host again instead of
    // answering 409.
    if (!isOneOf(record->Status, {kStatusSucceeded, kStatusStopped})) {
      return errorReply(409, "只有已启动的 AI 模型可以停止");
    }
    serial = record->SerialNumber;
  }
  if (Result<void> stopped = bridge_.stopProcesses(
          ctx, serial, {.packageIds = {std::string(kModelServiceId)}}, userID);
      !stopped) {
    return errorReply(502, fmt::format("停止 AI 模型失败: {}", stopped.error().text));
  }
  DeploymentState::Edit edit(state_);
  // Looked up again because the first Edit ended before the host call and the record may have been
  // removed since.
  DeploymentRecord* record = edit.userRecord(id, userID);
  if (record == nullptr) {
    return errorReply(404, kDeploymentNotFound);
  }
  const Time now = edit.now();
  record->Status = kStatusStopped;
  record->Stage = kStageStopped;
  record->Message = "AI 模型已停止，模型文件已保留";
  record->Accessible = false;
  record->MemoryUsageBytes = 0;
  record->FinishedAt = now;
  // Measured from the latest start: a service started at 10:00:00 and stopped at 10:05:00 gets 300
  // seconds.
  record->ElapsedSeconds = now.secondsSince(record->StartedAt);
  appendDeploymentLog(*record, now);
  const DeploymentRecord stoppedCopy = cloneDeploymentRecord(*record);
  if (Result<void> written = edit.flush(); !written) {
    return errorReply(500, written.error().text);
  }
  return jsonReply(200, stoppedCopy);
}

ApiReply DeploymentsAPI::start(const std::string& id, const std::string& userID) {
  DeploymentRecord starting;
  {
    DeploymentState::Edit edit(state_);
    DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    // A record that runs or is starting is answered as it is with 200, so a second click does not
    // start a second restart run.
    if (isOneOf(record->Status, {kStatusSucceeded, kStatusStarting})) {
      return jsonReply(200, cloneDeploymentRecord(*record));
    }
    if (record->Status != kStatusStopped) {
      return errorReply(409, "只有已停止的 AI 模型可以启动");
    }
    const Time now = edit.now();
    // Done before the identity is set below, so that setModelIdentity works on the migrated
    // record.
    if (migrateRecordToCurrentProfile(*record)) {
      appendDeploymentLogText(*record, "当前版本已将历史稳定配置迁移为当前高性能配置后启动",
                              now);
    }
    record->Status = kStatusStarting;
    record->Stage = kStatusStarting;
    record->Message = "正在启动 AI 模型";
    record->Accessible = false;
    record->Progress = 72;
    record->PhaseProgress = 0;
    record->Error.clear();
    // The new start time and the cleared finish time replace those of the previous period, which
    // the stop had closed.
    record->StartedAt = now;
    record->FinishedAt = Time();
    setModelIdentity(*record, state_.modelAPIKey());
    starting = cloneDeploymentRecord(*record);
    if (Result<void> written = edit.flush(); !written) {
      return errorReply(500, written.error().text);
    }
  }
  runner_.startRestart(id);
  return jsonReply(202, starting);
}

}  // namespace nbx
