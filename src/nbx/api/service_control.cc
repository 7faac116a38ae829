// Stopping the model service of a deployment (its files stay on the pod) and
// starting it again through the restart run.
#include <fmt/core.h>

#include "base/text.h"
#include "nbx/api/deployments_api.h"
#include "nbx/api/record_profile.h"
#include "nbx/progress/aggregation.h"

namespace nbx {

// Asks the host first and changes the record only after the host has agreed, so a failed host call
// leaves the stored status as it was.
ApiReply DeploymentsAPI::stop(const Context& ctx, const std::string& id,
                              const std::string& userID) {
  std::string serial;
  {
    DeploymentState::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    if (!isOneOf(record->Status, {kStatusSucceeded, kStatusStopped})) {
      return errorReply(409, "只有已启动的 AI 模型可以停止");
    }
    serial = record->SerialNumber;
  }
  // No Edit is open here: other users of the store need not wait for the host.
  if (Result<void> stopped = bridge_.stopModelService(ctx, serial, userID); !stopped) {
    return errorReply(502, fmt::format("停止 AI 模型失败: {}", stopped.error().text));
  }
  DeploymentState::Edit edit(state_);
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
  record->ElapsedSeconds = now.secondsSince(record->StartedAt);
  appendDeploymentLog(*record, now);
  // Cloned before the write, so the reply carries the stopped state that this call set.
  const DeploymentRecord stoppedCopy = cloneDeploymentRecord(*record);
  if (Result<void> written = edit.flush(); !written) {
    return errorReply(500, written.error().text);
  }
  return jsonReply(200, stoppedCopy);
}

// Moves a stopped record to starting, writes it and then hands over to the restart run. The reply
// is 202 because the service itself comes up later, in that run.
ApiReply DeploymentsAPI::start(const std::string& id, const std::string& userID) {
  DeploymentRecord starting;
  {
    DeploymentState::Edit edit(state_);
    DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    if (isOneOf(record->Status, {kStatusSucceeded, kStatusStarting})) {
      return jsonReply(200, cloneDeploymentRecord(*record));
    }
    // Reached with neither a running nor a starting record, so a failed deployment, for example,
    // is refused here.
    if (record->Status != kStatusStopped) {
      return errorReply(409, "只有已停止的 AI 模型可以启动");
    }
    const Time now = edit.now();
    if (migrateRecordToCurrentProfile(*record)) {
      appendDeploymentLogText(*record, "当前版本已将历史稳定配置迁移为当前高性能配置后启动", now);
    }
    record->Status = kStatusStarting;
    record->Stage = kStageStarting;
    record->Message = "正在启动 AI 模型";
    record->Accessible = false;
    record->Progress = 72;
    record->PhaseProgress = 0;
    // The error of an earlier attempt is dropped, so the starting record does not show it.
    record->Error.clear();
    record->StartedAt = now;
    record->FinishedAt = Time();
    setModelIdentity(*record, state_.modelAPIKey());
    // Copied inside the Edit; the reply is sent after the run has begun and must not read the
    // shared record.
    starting = cloneDeploymentRecord(*record);
    if (Result<void> written = edit.flush(); !written) {
      return errorReply(500, written.error().text);
    }
  }
  // Called after the Edit's scope has closed and only when the starting state was written.
  runner_.startRestart(id);
  return jsonReply(202, starting);
}

}  // namespace nbx
