#include "nbx/pipeline/host_work_owner.h"

#include <fmt/core.h>

#include <chrono>

#include "nbx/bridge/host_errors.h"
#include "nbx/pipeline/host_job.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

// The limit of each stop or removal of the model service a release asks
// for. A fresh token: the caller may go before the service is gone, and it
// must go all the same.
constexpr std::chrono::seconds kReleaseServiceTimeout{20};

// A finished record that may still hold work on the host: a job or start
// its run could not end, or a release pending.
bool holdsLeftWork(const DeploymentRecord& r) {
  return isOneOf(r.Status, {DeploymentStatus::Failed, DeploymentStatus::Canceled,
                            DeploymentStatus::Stopped}) &&
         (r.HostJob || r.Release);
}

// What a release refused by the host says, by the part the host refused.
std::string refusalText(const HostRelease& release, const Error& error) {
  const std::string host = normalizeHostErrorMessage(error.text);
  if (release.job) {
    return fmt::format("取消主项目任务失败: {}", host);
  }
  if (release.stopService) {
    return fmt::format("停止 AI 模型失败: {}", host);
  }
  return fmt::format("删除 AI 模型文件失败: {}", host);
}

}  // namespace

HostWorkOwner::HostWorkOwner(const HostBridge& bridge, RecordStore& state,
                             const DeploymentEvents& events)
    : bridge_(bridge), state_(state), events_(events) {}

HostWorkOwner::Turn HostWorkOwner::takeTurn(const std::string& id) {
  MutexLock lock(mu_);
  turnFree_.wait(mu_, [&]() REQUIRES(mu_) { return !busy_.contains(id); });
  busy_.insert(id);
  return Turn(this, id);
}

void HostWorkOwner::giveBackTurn(const std::string& id) {
  {
    MutexLock lock(mu_);
    busy_.erase(id);
  }
  turnFree_.notifyAll();
}

HostWorkOwner::Turn::~Turn() {
  if (owner_ != nullptr) {
    owner_->giveBackTurn(id_);
  }
}

std::optional<HostWorkOwner::Turn> HostWorkOwner::admitStart(const std::string& id) {
  Turn turn = takeTurn(id);
  if (!state_.admitsHostWork(id)) {
    return std::nullopt;
  }
  return std::optional<Turn>(std::move(turn));
}

Result<void> HostWorkOwner::cancelRunJob(const std::string& id, const std::string& jobID, bool kept,
                                         const std::function<Result<void>()>& cancel) {
  const Turn turn = takeTurn(id);
  const std::optional<DeploymentRecord> record = state_.cloneRecord(id);
  const bool stored = record && record->HostJob && record->HostJob->jobId == jobID;
  if (kept && (!stored || record->Release)) {
    return {};  // an action's release ended the job, or ends it
  }
  Result<void> cancelled = cancel();
  if (cancelled && stored) {
    RecordStore::Edit edit(state_);
    // A failed write is carried by the next one.
    edit.commit(id, endHostWork(), OnWriteFailure::Keep).ignoreError();
  }
  return cancelled;
}

void HostWorkOwner::closeCanceledByHost(const std::string& id) {
  const Turn turn = takeTurn(id);
  RecordStore::Edit edit(state_);
  const DeploymentRecord* record = edit.record(id);
  if (record == nullptr || !isInProgress(record->Status)) {
    return;
  }
  const Time now = edit.now();
  // A failed write is carried by the next one; a resume after a crash asks
  // the host again and finds the job cancelled again.
  edit.commit(id, cancelOnHost(kJobCanceledOnHost, now), OnWriteFailure::Keep).ignoreError();
}

Result<void> HostWorkOwner::stopForRestart(const DeploymentRecord& record) {
  return bridge_.stopModelService(
      Context::freshWithTimeout(state_.clock(), kReleaseServiceTimeout), record.SerialNumber,
      record.UserID);
}

Result<void> HostWorkOwner::endNextPart(const DeploymentRecord& record) {
  const HostRelease& release = *record.Release;
  if (release.job) {
    return cancelStoredHostWork(Context::background(state_.clock()), bridge_, *release.job,
                                record.UserID);
  }
  const Context fresh = Context::freshWithTimeout(state_.clock(), kReleaseServiceTimeout);
  if (release.stopService) {
    return bridge_.stopModelService(fresh, record.SerialNumber, record.UserID);
  }
  return bridge_.removeService(fresh, record.SerialNumber, record.UserID);
}

HostWorkOwner::Outcome HostWorkOwner::finishRelease(const std::string& id) {
  Outcome outcome;
  for (;;) {
    const std::optional<DeploymentRecord> record = state_.cloneRecord(id);
    if (!record || !record->Release) {
      return outcome;
    }
    const HostRelease& release = *record->Release;
    if (release.done()) {
      RecordStore::Edit edit(state_);
      const Time now = edit.now();
      if (release.reason != ReleaseReason::Delete) {
        // Kept on a failed write: the host has let go, whatever the file says.
        if (Result<void> written = edit.commit(id, closeRelease(now), OnWriteFailure::Keep);
            !written) {
          outcome.writeError = written.error();
        }
        return outcome;
      }
      // Written first, forgotten after: a record the file still holds stays,
      // so that it cannot come back after a crash while the API no longer
      // shows it.
      if (Result<void> removed = edit.remove(id); !removed) {
        outcome.writeError = removed.error();
        edit.commit(id, noteDeleteUnwritten(now), OnWriteFailure::Keep)
            .ignoreError();  // the next write carries it
        return outcome;
      }
      outcome.removed = true;
      return outcome;
    }
    const Result<void> ended = endNextPart(*record);
    RecordStore::Edit edit(state_);
    const Time now = edit.now();
    if (!ended) {
      outcome.hostError = refusalText(release, ended.error());
      edit.commit(id, noteReleaseFailed(*outcome.hostError, now), OnWriteFailure::Keep)
          .ignoreError();  // the next write carries it
      events_.releaseFailed(subjectOf(*record), jsonWord(release.reason), *outcome.hostError);
      return outcome;
    }
    const Transition clearPart = release.job           ? noteJobReleased()
                                 : release.stopService ? noteServiceReleased()
                                                       : noteServiceRemoved();
    outcome.stoppedService = outcome.stoppedService || (!release.job && release.stopService);
    // Kept on a failed write: the next write carries it, and until then a
    // crash only asks the host again for what it already ended.
    edit.commit(id, clearPart, OnWriteFailure::Keep).ignoreError();
  }
}

HostWorkOwner::Outcome HostWorkOwner::releaseLeftWork(const std::string& id) {
  const Turn turn = takeTurn(id);
  return releaseLeftWorkHeld(id);
}

HostWorkOwner::Outcome HostWorkOwner::releaseLeftWorkHeld(const std::string& id) {
  {
    RecordStore::Edit edit(state_);
    const DeploymentRecord* record = edit.record(id);
    if (record == nullptr || !holdsLeftWork(*record)) {
      return {};
    }
    if (!record->Release) {
      const HostWork& work = *record->HostJob;
      HostRelease release{.reason = ReleaseReason::Leftover};
      if (work.kind == HostWorkKind::ServiceStart) {
        release.stopService = true;
      } else {
        release.job = work;
      }
      const Time now = edit.now();
      edit.commit(id, beginRelease(release, now), OnWriteFailure::Keep)
          .ignoreError();  // the next write carries it
    }
  }
  return finishRelease(id);
}

std::optional<std::string> HostWorkOwner::releaseLeftWork(std::string_view userID,
                                                          std::string_view serial,
                                                          std::string_view heldID) {
  std::vector<std::string> holders;
  {
    RecordStore::Edit edit(state_);
    for (const DeploymentRecord* record : edit.matching([&](const DeploymentRecord& r) {
           return r.UserID == userID && r.SerialNumber == serial && holdsLeftWork(r);
         })) {
      holders.push_back(record->ID);
    }
  }
  for (const std::string& id : holders) {
    std::optional<Turn> turn;
    if (id != heldID) {
      turn.emplace(takeTurn(id));
    }
    if (std::optional<std::string> refused = releaseLeftWorkHeld(id).hostError) {
      return refused;
    }
  }
  return std::nullopt;
}

std::vector<std::string> HostWorkOwner::pendingReleases(std::string_view serial) {
  std::vector<std::string> ids;
  RecordStore::Edit edit(state_);
  for (const DeploymentRecord* record : edit.matching([&](const DeploymentRecord& r) {
         return r.Release.has_value() && (serial.empty() || r.SerialNumber == serial);
       })) {
    ids.push_back(record->ID);
  }
  return ids;
}

}  // namespace nbx
