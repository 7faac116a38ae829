// Listing the user's deployments and the actions on one: read, rename,
// delete and cancel.
#include <fmt/core.h>

#include <algorithm>

#include "base/text.h"
#include "nbx/api/deployment_request.h"
#include "nbx/api/deployments_api.h"
#include "nbx/api/enrichment.h"
#include "nbx/bridge/host_errors.h"
#include "nbx/catalog/model.h"
#include "nbx/pipeline/host_job.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

constexpr std::size_t kMaxDeviceNameCodePoints = 80;
// The stop of a service that a cancel finds starting; bounded on its own so
// it completes even when the caller has gone.
constexpr std::chrono::seconds kCancelStopTimeout{20};

}  // namespace

Result<void> DeploymentsAPI::endRunAndStoredWork(const Context::CancelFn& cancelRun,
                                                 const std::optional<HostWork>& stored,
                                                 const std::string& userID) {
  if (cancelRun) {
    cancelRun();  // the run's guards cancel the host work it follows
  }
  // Also with a run: it may not have taken the stored work up yet (its host
  // is not answering, or an earlier step is still going). A second cancel of
  // a job does no harm.
  if (!stored) {
    return {};
  }
  return cancelStoredHostWork(Context::background(state_.clock()), bridge_, *stored, userID);
}

DeploymentsAPI::DeploymentsAPI(const HostBridge& bridge, DeploymentState& state,
                               DeploymentRunner& runner, const DeploymentEvents& events)
    : bridge_(bridge), state_(state), runner_(runner), events_(events) {}

ApiReply DeploymentsAPI::list(const Context& ctx, const std::string& userID) {
  std::vector<DeploymentRecord> records = state_.cloneUserRecords(userID);
  enrichDeploymentRecords(ctx, bridge_, records, userID, state_.modelAPIKey());
  std::ranges::stable_sort(records, std::ranges::greater(), &DeploymentRecord::StartedAt);
  return {200, json::encodeArray(records)};
}

ApiReply DeploymentsAPI::read(const std::string& id, const std::string& userID) {
  const std::optional<DeploymentRecord> record = state_.cloneUserRecord(id, userID);
  if (!record) {
    return errorReply(404, kDeploymentNotFound);
  }
  return jsonReply(200, *record);
}

ApiReply DeploymentsAPI::rename(const std::string& id, const std::string& userID,
                                std::string_view body) {
  Result<RenameRequest> request = json::decode<RenameRequest>(body, json::Members::Strict);
  if (!request) {
    return errorReply(400, request.error().text);
  }
  const std::string name(trimSpace(request->deviceName));
  if (name.empty()) {
    return errorReply(400, "device name must not be empty");
  }
  if (codePointCount(name) > kMaxDeviceNameCodePoints) {
    return errorReply(400, "device name is too long");
  }
  DeploymentRecord renamed;
  {
    DeploymentState::Edit edit(state_);
    if (edit.userRecord(id, userID) == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    if (Result<void> written = edit.commit(
            id, [&](DeploymentRecord& r) { renameDevice(r, name); }, OnWriteFailure::Restore);
        !written) {
      return errorReply(500, written.error().text);
    }
    renamed = cloneDeploymentRecord(*edit.userRecord(id, userID));
  }
  events_.renamed(subjectOf(renamed), name);
  return jsonReply(200, renamed);
}

ApiReply DeploymentsAPI::remove(const Context& ctx, const std::string& id,
                                const std::string& userID) {
  Context::CancelFn cancelRun;
  std::string serial;
  bool inProgress = false;
  bool removeModelService = false;
  bool stopModelService = false;
  std::optional<HostWork> stored;
  {
    DeploymentState::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    serial = record->SerialNumber;
    stored = record->HostJob;
    inProgress = isInProgress(record->Status);
    removeModelService =
        isOneOf(record->Status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped});
    if (inProgress) {
      // Cancelled first, by the cancel's own rule: the run ends, and what it
      // started on the host is ended below before the record goes.
      stopModelService = cancelStopsModelService(*record);
      removeModelService = stopModelService;
      const Time now = edit.now();
      // Kept on a failed write: the cancel is carried out all the same.
      edit.commit(
              id, [&](DeploymentRecord& r) { cancelDeployment(r, now); }, OnWriteFailure::Keep)
          .ignoreError();
    }
    // One service per pod: it stays while another record of the user's may
    // hold it (an old failed record must not take the pod's live model).
    if (edit.serviceHolderOnPod(userID, serial, id) != nullptr) {
      removeModelService = false;
    }
    cancelRun = edit.cancelFunction(id);
  }
  if (stored && stored->kind == HostWorkKind::ServiceStart && stopModelService) {
    stored.reset();  // stopped below
  }
  std::optional<std::string> hostError;
  std::optional<HostWork> unfinished;  // what the host may still run after a failure
  if (Result<void> ended = endRunAndStoredWork(cancelRun, stored, userID); !ended) {
    hostError = fmt::format("取消主项目任务失败: {}", ended.error().text);
    unfinished = stored;
  }
  // Fresh tokens for a deployment in progress: the caller may go before its
  // model service is gone, and it must go all the same.
  const Context hostCtx =
      inProgress ? Context::freshWithTimeout(state_.clock(), kCancelStopTimeout) : ctx;
  if (stopModelService && !hostError) {
    if (Result<void> stopped = bridge_.stopModelService(hostCtx, serial, userID); !stopped) {
      hostError = fmt::format("停止 AI 模型失败: {}", stopped.error().text);
      unfinished = HostWork{.kind = HostWorkKind::ServiceStart, .serialNumber = serial};
    }
  }
  if (removeModelService && !hostError) {
    if (Result<void> removed = bridge_.removeService(hostCtx, serial, userID); !removed) {
      hostError = fmt::format("删除 AI 模型文件失败: {}", removed.error().text);
    }
  }
  bool deleted = false;
  // Under one Edit; the event goes out once it has ended.
  ApiReply reply = [&] {
    DeploymentState::Edit edit(state_);
    if (edit.userRecord(id, userID) == nullptr) {
      return emptyReply(204);  // another delete took it meanwhile
    }
    const Time now = edit.now();
    if (hostError) {
      if (inProgress) {
        // The record stays, cancelled, with what the host said and what it
        // may still run, for the next delete to reach; the next write carries it.
        edit.commit(
                id,
                [&](DeploymentRecord& r) {
                  noteDeleteFailed(r, *hostError, now);
                  if (unfinished) {
                    followHostWork(r, *unfinished);
                  }
                },
                OnWriteFailure::Keep)
            .ignoreError();
      }
      return errorReply(502, *hostError);
    }
    // Written first, forgotten after: a record the file still holds stays, so
    // that it cannot come back after a crash while the API no longer shows it.
    if (Result<void> written = edit.remove(id); !written) {
      if (removeModelService || inProgress) {
        // Its service is gone from the pod: the record says so, and the next
        // write carries that.
        edit.commit(
                id,
                [&](DeploymentRecord& r) {
                  if (removeModelService && !inProgress) {
                    stopService(r, now);
                  }
                  noteServiceDeleted(r, now);
                },
                OnWriteFailure::Keep)
            .ignoreError();
      }
      return errorReply(500, written.error().text);
    }
    deleted = true;
    return emptyReply(204);
  }();
  if (deleted) {
    events_.deleted({.deployment = id, .user = userID, .pod = serial});
  }
  return reply;
}

ApiReply DeploymentsAPI::cancel(const std::string& id, const std::string& userID) {
  Context::CancelFn cancelRun;
  std::string serial;
  bool stopService = false;
  std::optional<HostWork> stored;
  Result<void> written;
  {
    DeploymentState::Edit edit(state_);
    const DeploymentRecord* record = edit.userRecord(id, userID);
    if (record == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    if (!isInProgress(record->Status)) {
      return jsonReply(200, cloneDeploymentRecord(*record));
    }
    stopService = cancelStopsModelService(*record);
    serial = record->SerialNumber;
    stored = record->HostJob;
    const Time now = edit.now();
    // Kept on a failed write, and carried out all the same: a canceled
    // record never has a run or host work behind it. The next write carries
    // the cancel.
    written = edit.commit(
        id, [&](DeploymentRecord& r) { cancelDeployment(r, now); }, OnWriteFailure::Keep);
    cancelRun = edit.cancelFunction(id);
  }
  events_.canceled({.deployment = id, .user = userID, .pod = serial});
  if (stored && stored->kind == HostWorkKind::ServiceStart && stopService) {
    stored.reset();  // stopped below, with the outcome on the record
  }
  if (!endRunAndStoredWork(cancelRun, stored, userID)) {
    // The host did not take the cancel: the record keeps the work, so that a
    // later delete reaches it.
    DeploymentState::Edit edit(state_);
    if (edit.userRecord(id, userID) != nullptr) {
      edit.commit(
              id, [&](DeploymentRecord& r) { followHostWork(r, *stored); }, OnWriteFailure::Keep)
          .ignoreError();  // the next write carries it
    }
  }
  if (stopService) {
    const Result<void> stopped = bridge_.stopModelService(
        Context::freshWithTimeout(state_.clock(), kCancelStopTimeout), serial, userID);
    std::optional<DeploymentRecord> canceled;  // its memory is checked once it is written
    {
      DeploymentState::Edit edit(state_);
      const DeploymentRecord* record = edit.userRecord(id, userID);
      if (record != nullptr && record->Status == DeploymentStatus::Canceled) {
        std::optional<std::string> stopError;
        if (!stopped) {
          stopError = normalizeHostErrorMessage(stopped.error().text);
        }
        const Time now = edit.now();
        // The next write carries the note. A service the stop missed stays on
        // the record, for a later delete to reach.
        edit.commit(
                id,
                [&](DeploymentRecord& r) {
                  noteCanceledServiceStop(r, stopError, now);
                  if (stopError) {
                    followHostWork(r, {.kind = HostWorkKind::ServiceStart, .serialNumber = serial});
                  }
                },
                OnWriteFailure::Keep)
            .ignoreError();
        if (stopped) {
          canceled = *record;
        }
      }
    }
    if (canceled) {
      runner_.checkMemoryReleased(*canceled);
    }
  }
  if (!written) {
    return errorReply(500, written.error().text);
  }
  return read(id, userID);
}

}  // namespace nbx
