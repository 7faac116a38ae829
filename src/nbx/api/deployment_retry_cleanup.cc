// Running a failed deployment again under its id: retry, and the cleanup of
// a pod whose disk was full before the retry. Neither removes what earlier
// runs left on the drive or pod (beyond the cleanup's images), so the new run
// starts from what is there.
#include <fmt/core.h>

#include "base/text.h"
#include "nbx/api/deployments_api.h"
#include "nbx/bridge/host_errors.h"
#include "nbx/records/record_profile.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

constexpr std::chrono::seconds kCleanupTimeout{120};
constexpr double kBytesPerGiB = 1073741824.0;

// The refusals retry and cleanup share: the failed run still winds down, or
// another deployment keeps the pod busy.
std::optional<ApiReply> refuseRerun(RecordStore::Edit& edit, const DeploymentRecord& record) {
  if (edit.cancelFunction(record.ID)) {
    return errorReply(409, "上一次部署仍在收尾，请稍后重试");
  }
  if (const DeploymentRecord* busy =
          edit.inProgressOnPod(record.UserID, record.SerialNumber, record.ID)) {
    return jsonReply(
        409, InProgressBody{.error = std::string(kPodBusyOnRerun), .deploymentId = busy->ID});
  }
  return std::nullopt;
}

// Resets the record for a new run (with `resultLine` after `logText`) and
// writes the file: a copy to answer with, or, with the record restored, the
// failure.
std::expected<DeploymentRecord, ApiReply> resetForRerun(
    RecordStore::Edit& edit, const DeploymentRecord& record, std::string_view logText,
    const std::optional<std::string>& resultLine, std::string_view apiKey) {
  const Time now = edit.now();
  Transition reset = resetRecordForRetry(logText, now, apiKey);
  if (resultLine) {
    reset = reset.then(noteLine(*resultLine, now));
  }
  if (Result<void> written = edit.commit(record.ID, reset, OnWriteFailure::Restore); !written) {
    return std::unexpected(errorReply(500, written.error().text));
  }
  return cloneDeploymentRecord(record);
}

}  // namespace

std::optional<ApiReply> DeploymentsAPI::releaseBeforeRerun(const std::string& id,
                                                           const std::string& userID) {
  const std::optional<DeploymentRecord> record = state_.cloneUserRecord(id, userID);
  if (!record) {
    return errorReply(404, kDeploymentNotFound);
  }
  // The record's own left work too: never a second job beside one that may run.
  if (std::optional<std::string> refused =
          owner_.releaseLeftWork(userID, record->SerialNumber)) {
    return errorReply(502, *refused);
  }
  return std::nullopt;
}

ApiReply DeploymentsAPI::retry(const std::string& id, const std::string& userID) {
  const RecordStore::DeploymentStartLock startLock(state_);
  if (std::optional<ApiReply> refused = releaseBeforeRerun(id, userID)) {
    return *refused;
  }
  const HostWorkOwner::Turn turn = owner_.takeTurn(id);
  std::expected<DeploymentRecord, ApiReply> queued;
  {
    RecordStore::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    if (record->Status != DeploymentStatus::Failed) {
      return errorReply(409, "只有失败的部署才能重试");
    }
    if (std::optional<ApiReply> refused = refuseRerun(edit, *record)) {
      return *refused;
    }
    queued = resetForRerun(edit, *record, "用户请求重试部署，保留已有下载进度", std::nullopt,
                           state_.modelAPIKey());
  }
  return startRerun(id, std::move(queued));
}

ApiReply DeploymentsAPI::cleanup(const Context& ctx, const std::string& id,
                                 const std::string& userID) {
  // Held across the host call too: no other start action may pass meanwhile.
  const RecordStore::DeploymentStartLock startLock(state_);
  if (std::optional<ApiReply> refused = releaseBeforeRerun(id, userID)) {
    return *refused;
  }
  const HostWorkOwner::Turn turn = owner_.takeTurn(id);
  std::string serial;
  {
    RecordStore::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    if (record->Status != DeploymentStatus::Failed || !deploymentFailedForDiskSpace(*record)) {
      return errorReply(409, "只有因算力舱磁盘空间不足失败的部署才能清理后重试");
    }
    if (std::optional<ApiReply> refused = refuseRerun(edit, *record)) {
      return *refused;
    }
    serial = record->SerialNumber;
  }
  const auto [cleanupCtx, endCleanup] = ctx.withTimeout(kCleanupTimeout);
  const Result<ImageCleanupResponse> cleaned = bridge_.cleanupImages(cleanupCtx, serial, userID);
  endCleanup();
  std::expected<DeploymentRecord, ApiReply> queued;
  {
    RecordStore::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (!cleaned) {
      if (record != nullptr && record->Status == DeploymentStatus::Failed) {
        const Time now = edit.now();
        edit.commit(id, noteCleanupFailed(normalizeHostErrorMessage(cleaned.error().text), now),
                    OnWriteFailure::Keep)
            .ignoreError();  // the next write carries the line
      }
      return errorReply(502, fmt::format("清理算力舱磁盘空间失败: {}", cleaned.error().text));
    }
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    if (record->Status != DeploymentStatus::Failed || !deploymentFailedForDiskSpace(*record)) {
      return errorReply(409, "部署状态已变化，请刷新后重试");
    }
    queued = resetForRerun(
        edit, *record, "用户确认清理磁盘空间后重新部署，保留已有下载进度",
        fmt::format("磁盘清理完成：删除 {} 个镜像，回收 {:.2f} GiB，临时归档已删除：{}",
                    cleaned->imagesDeleted,
                    static_cast<double>(cleaned->spaceReclaimed) / kBytesPerGiB,
                    cleaned->tempArchiveRemoved),
        state_.modelAPIKey());
  }
  return startRerun(id, std::move(queued));
}

ApiReply DeploymentsAPI::startRerun(const std::string& id,
                                    std::expected<DeploymentRecord, ApiReply> queued) {
  if (!queued) {
    return queued.error();
  }
  events_.retried(subjectOf(*queued));
  runner_.startDeployment(id);
  return jsonReply(202, *queued);
}

}  // namespace nbx
