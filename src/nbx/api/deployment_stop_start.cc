// Stopping the model service of a deployment (its files stay on the pod) and
// starting it again through the restart run.
#include <fmt/core.h>

#include "base/text.h"
#include "nbx/api/deployments_api.h"
#include "nbx/records/transitions.h"

namespace nbx {

ApiReply DeploymentsAPI::stop(const std::string& id, const std::string& userID) {
  const HostWorkOwner::Turn turn = owner_.takeTurn(id);
  {
    RecordStore::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    if (!isOneOf(record->Status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped})) {
      return errorReply(409, "只有已启动的 AI 模型可以停止");
    }
    const Time now = edit.now();
    // Kept on a failed write: a crash before the stop lands asks the host
    // again at the next start.
    edit.commit(id, beginRelease({.reason = ReleaseReason::Stop, .stopService = true}, now),
                OnWriteFailure::Keep)
        .ignoreError();
  }
  const HostWorkOwner::Outcome outcome = owner_.finishRelease(id);
  if (outcome.hostError) {
    return errorReply(502, *outcome.hostError);
  }
  const std::optional<DeploymentRecord> stopped = state_.cloneUserRecord(id, userID);
  if (!stopped) {
    return errorReply(404, kDeploymentNotFound);
  }
  events_.stopped(subjectOf(*stopped));
  runner_.checkMemoryReleased(*stopped);
  if (outcome.writeError) {
    return errorReply(500, outcome.writeError->text);
  }
  return jsonReply(200, *stopped);
}

ApiReply DeploymentsAPI::start(const std::string& id, const std::string& userID) {
  if (std::optional<ApiReply> refused = releaseBeforeRerun(id, userID)) {
    return *refused;
  }
  const HostWorkOwner::Turn turn = owner_.takeTurn(id);
  DeploymentRecord starting;
  {
    RecordStore::Edit edit(state_);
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
    if (Result<void> written = edit.commit(id, restartWithCurrentProfile(now, state_.modelAPIKey()),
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
