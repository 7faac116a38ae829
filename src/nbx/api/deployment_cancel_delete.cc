// Ending a deployment: cancel (its record stays, as "canceled") and delete
// (its record goes). Both end the run first, then release the host work the
// record holds.
#include "nbx/api/deployments_api.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

// Adds the host work `r` stores to `release`: a job to cancel, or a model
// service in its start to stop and remove.
void addStoredWork(HostRelease& release, const DeploymentRecord& r) {
  if (!r.HostJob) {
    return;
  }
  if (r.HostJob->kind == HostWorkKind::ServiceStart) {
    release.stopService = true;
  } else {
    release.job = r.HostJob;
  }
}

}  // namespace

std::optional<DeploymentsAPI::Halted> DeploymentsAPI::halt(const std::string& id,
                                                           const std::string& userID) {
  Halted halted;
  Context::CancelFn cancelRun;
  {
    RecordStore::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return std::nullopt;
    }
    halted.serial = record->SerialNumber;
    halted.inProgress = isInProgress(record->Status);
    if (halted.inProgress) {
      halted.stopsService = cancelStopsModelService(*record);
      const Time now = edit.now();
      // Kept on a failed write, and carried out all the same: the next write
      // carries the cancel.
      halted.written = edit.commit(id, cancelDeployment(now), OnWriteFailure::Keep);
    }
    cancelRun = edit.cancelFunction(id);
  }
  if (cancelRun) {
    cancelRun();  // the run ends; the work it started is the release's to end
  }
  return halted;
}

ApiReply DeploymentsAPI::remove(const std::string& id, const std::string& userID) {
  const std::optional<Halted> halted = halt(id, userID);
  if (!halted) {
    return errorReply(404, kDeploymentNotFound);
  }
  const HostWorkOwner::Turn turn = owner_.takeTurn(id);
  {
    RecordStore::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);  // an earlier delete took it
    }
    HostRelease release{.reason = ReleaseReason::Delete};
    if (record->Release) {
      release = *record->Release;  // a release a crash left goes on as this delete
      release.reason = ReleaseReason::Delete;
    }
    addStoredWork(release, *record);
    // A record in progress was cancelled first, by the cancel's own rule.
    release.stopService = release.stopService || halted->stopsService;
    // The service's files go too once its start was reached, also when a
    // cancel or a failed start stopped it before.
    release.removeService =
        release.removeService || release.stopService || reachedServiceStart(*record) ||
        isOneOf(record->Status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped});
    // One service per pod: it stays while another record of the user's may
    // hold it (an old failed record must not take the pod's live model).
    if (edit.serviceHolderOnPod(userID, halted->serial, id) != nullptr) {
      release.removeService = false;
    }
    const Time now = edit.now();
    // Kept on a failed write: the delete is carried out all the same, and the
    // next write carries the release.
    edit.commit(id, beginRelease(release, now), OnWriteFailure::Keep).ignoreError();
  }
  const HostWorkOwner::Outcome outcome = owner_.finishRelease(id);
  if (outcome.hostError) {
    return errorReply(502, *outcome.hostError);
  }
  if (outcome.writeError) {
    return errorReply(500, outcome.writeError->text);
  }
  events_.deleted({.deployment = id, .user = userID, .pod = halted->serial});
  return emptyReply(204);
}

ApiReply DeploymentsAPI::cancel(const std::string& id, const std::string& userID) {
  const std::optional<Halted> halted = halt(id, userID);
  if (!halted) {
    return errorReply(404, kDeploymentNotFound);
  }
  if (halted->inProgress) {
    events_.canceled({.deployment = id, .user = userID, .pod = halted->serial});
  }
  const HostWorkOwner::Turn turn = owner_.takeTurn(id);
  bool releasing = false;
  {
    RecordStore::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    // This cancel, or an earlier one the host refused: its work is asked to
    // end (again). Any other record is answered as it stands.
    if (record->Status != DeploymentStatus::Canceled || record->Release) {
      return jsonReply(200, cloneDeploymentRecord(*record));
    }
    HostRelease release{.reason = ReleaseReason::Cancel};
    addStoredWork(release, *record);
    release.stopService = release.stopService || halted->stopsService;
    releasing = !release.done();
    if (releasing) {
      const Time now = edit.now();
      // Kept on a failed write: the next write carries the release.
      edit.commit(id, beginRelease(release, now), OnWriteFailure::Keep).ignoreError();
    }
  }
  if (releasing && owner_.finishRelease(id).stoppedService) {
    if (const std::optional<DeploymentRecord> canceled = state_.cloneRecord(id)) {
      runner_.checkMemoryReleased(*canceled);
    }
  }
  if (!halted->written) {
    return errorReply(500, halted->written.error().text);
  }
  return read(id, userID);
}

}  // namespace nbx
