// Stopping the model service of a deployment (its files stay on the pod) and
// starting it again through the restart run.
#include <fmt/core.h>

#include "base/text.h"
#include "nbx/api/deployments_api.h"
#include "nbx/records/record_profile.h"
#include "nbx/records/transitions.h"

namespace nbx {

ApiReply DeploymentsAPI::stop(const Context& ctx, const std::string& id,
                              const std::string& userID) {
  std::string serial;
  {
    DeploymentState::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    if (!isOneOf(record->Status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped})) {
      return errorReply(409, "只有已启动的 AI 模型可以停止");
    }
    serial = record->SerialNumber;
  }
  if (Result<void> stopped = bridge_.stopModelService(ctx, serial, userID); !stopped) {
    return errorReply(502, fmt::format("停止 AI 模型失败: {}", stopped.error().text));
  }
  DeploymentRecord stopped;
  Result<void> written;
  {
    DeploymentState::Edit edit(state_);
    if (edit.userRecord(id, userID) == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    const Time now = edit.now();
    // The service is stopped whatever the file says: the record keeps saying so.
    written = edit.commit(
        id, [&](DeploymentRecord& r) { stopService(r, now); }, OnWriteFailure::Keep);
    stopped = cloneDeploymentRecord(*edit.userRecord(id, userID));
  }
  events_.stopped(subjectOf(stopped));
  runner_.checkMemoryReleased(stopped);
  if (!written) {
    return errorReply(500, written.error().text);
  }
  return jsonReply(200, stopped);
}

ApiReply DeploymentsAPI::start(const std::string& id, const std::string& userID) {
  DeploymentRecord starting;
  {
    DeploymentState::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    if (isOneOf(record->Status, {DeploymentStatus::Succeeded, DeploymentStatus::Starting})) {
      return jsonReply(200, cloneDeploymentRecord(*record));
    }
    if (record->Status != DeploymentStatus::Stopped) {
      return errorReply(409, "只有已停止的 AI 模型可以启动");
    }
    const Time now = edit.now();
    // Undone on a failed write: no run starts, and the record stays
    // "stopped" for the user to try again.
    if (Result<void> written = edit.commit(
            id,
            [&](DeploymentRecord& r) { restartWithCurrentProfile(r, now, state_.modelAPIKey()); },
            OnWriteFailure::Restore);
        !written) {
      return errorReply(500, written.error().text);
    }
    starting = cloneDeploymentRecord(*edit.userRecord(id, userID));
  }
  events_.started(subjectOf(starting));
  runner_.startRestart(id);
  return jsonReply(202, starting);
}

}  // namespace nbx
