#include "nbx/pipeline/deployment_runner.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <exception>
#include <memory>
#include <utility>

#include "base/text.h"
#include "nbx/pipeline/deployment_run.h"
#include "nbx/pipeline/host_job.h"
#include "nbx/pipeline/memory_release.h"
#include "nbx/pipeline/restart_run.h"
#include "nbx/pipeline/run_outcome.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

// Runs `run`; a run that could not start or ended by an exception closes its
// record with `close` and the reason, so no record waits for a run that is gone.
void startRun(TaskSet& runs, const std::function<void()>& run,
              const std::function<void(std::string_view)>& close) {
  Result<void> started = runs.spawn([run, close] {
    try {
      run();
    } catch (const std::exception& e) {
      close(fmt::format("deployment run ended unexpectedly: {}", e.what()));
    } catch (...) {
      // Whatever else is thrown ends this run, never the process.
      close("deployment run ended unexpectedly");
    }
  });
  if (!started) {
    close(started.error().text);
  }
}

}  // namespace

DeploymentRunner::DeploymentRunner(const HostBridge& bridge, RecordStore& state,
                                   RunRegistry& runs, DeviceCache& devices, HostWorkOwner& owner, Context stop, RunLimits limits,
                                   const DeploymentEvents& events)
    : bridge_(bridge),
      state_(state),
      registry_(runs),
      devices_(devices),
      owner_(owner),
      stop_(std::move(stop)),
      limits_(limits),
      events_(events),
      watch_(bridge, state, owner, events, stop_, limits_,
             [this](const std::string& id) { startRestart(id); }) {}

DeploymentRunner::~DeploymentRunner() {
  // First: a watch may start a restart, which needs the runs.
  watch_.join();
}

void DeploymentRunner::startDeployment(const std::string& id) {
  startRun(
      runs_, [this, id] { runDeployment(id); },
      [this, id](std::string_view reason) {
        noteLostRun(id, reason, finishRecord(state_, id, reason, ""));
      });
}

void DeploymentRunner::startRestart(const std::string& id) {
  startRun(
      runs_, [this, id] { runStartService(id); },
      [this, id](std::string_view reason) {
        noteLostRun(id, reason, finishStart(state_, id, reason));
      });
}

void DeploymentRunner::startDeploymentAdmitted(const std::string& id, SemaphoreSlot admitted) {
  // A task is a copyable function; the slot travels in a shared holder.
  auto slot = std::make_shared<std::optional<SemaphoreSlot>>(std::move(admitted));
  startRun(
      runs_, [this, id, slot] { runDeployment(id, std::exchange(*slot, std::nullopt)); },
      [this, id](std::string_view reason) {
        noteLostRun(id, reason, finishRecord(state_, id, reason, ""));
      });
}

void DeploymentRunner::runDeployment(const std::string& id, std::optional<SemaphoreSlot> admitted) {
  const std::optional<ActiveRun> run = beginRun(
      id, [](const DeploymentRecord& r) { return r.Status != DeploymentStatus::Canceled; });
  if (!run) {
    return;
  }
  const StepEvents events = stepEvents(subjectOf(run->record()));
  DeploymentRun deployment(bridge_, state_, devices_, owner_, artifactMu, limits_, id, run->ctx, run->record(),
                           jobPolicy(), events, std::move(admitted));
  const RunResult<std::string> apiURL = deployment.run();
  if (!apiURL) {
    closeFailedRun(*run, apiURL.error(), [&](const RunError& failed) {
      return finishRecord(state_, id, failed.error.text, failed.apiURL);
    });
    return;
  }
  closeSucceededRun(*run, *apiURL);
}

void DeploymentRunner::runStartService(const std::string& id) {
  const std::optional<ActiveRun> run = beginRun(
      id, [](const DeploymentRecord& r) { return r.Status == DeploymentStatus::Starting; });
  if (!run) {
    return;
  }
  const RunResult<std::string> apiURL = restartService(
      bridge_, state_, owner_, limits_, id, run->ctx, run->record(), stepEvents(subjectOf(run->record())));
  if (!apiURL) {
    closeFailedRun(*run, apiURL.error(), [&](const RunError& failed) {
      return finishStart(state_, id, failed.error.text);
    });
    // The watch's own restart failed: the operator is told at once.
    if (const DeploymentRecord& started = run->record();
        !started.AutoRestarts.empty() && started.AutoRestarts.back() == started.StartedAt) {
      events_.healFailed(subjectOf(started), apiURL.error().error.text);
    }
    return;
  }
  closeSucceededRun(*run, *apiURL);
}

std::size_t DeploymentRunner::resumeInterrupted() {
  struct Resumed {
    std::string id;
    DeploymentStatus status;
    bool storesPreparationJob;
    EventSubject subject;
  };
  std::vector<Resumed> resumed;
  std::vector<AbandonedWork> abandoned;
  std::vector<std::pair<EventSubject, std::string>> endedInstead;  // with their errors
  {
    RecordStore::Edit edit(state_);
    const Time now = edit.now();
    std::vector<RecordStore::Edit::Change> changes;
    std::vector<std::string> ending;  // resumed too often: they end failed
    for (const DeploymentRecord* record : edit.inProgressRecords()) {
      changes.push_back({.id = record->ID, .transition = resumeAfterRestart(now)});
      const std::optional<HostWork>& stored = record->HostJob;
      if (resumesAfterRestart(*record)) {
        resumed.push_back({record->ID, record->Status, stored && isPreparationWork(stored->kind),
                           subjectOf(*record)});
        continue;
      }
      ending.push_back(record->ID);
      if (stored) {
        abandoned.push_back({record->ID, record->UserID, *stored});
      }
    }
    // A failed write is carried by the runs' first updates.
    edit.commitAll(changes, OnWriteFailure::Keep).ignoreError();
    for (const std::string& id : ending) {
      if (const DeploymentRecord* ended = edit.record(id)) {
        endedInstead.emplace_back(subjectOf(*ended), ended->Error);
      }
    }
  }
  for (const auto& [subject, error] : endedInstead) {
    events_.failed(subject, error);
  }
  for (const Resumed& each : resumed) {
    events_.resumed(each.subject);
  }
  cancelAbandonedWork(std::move(abandoned));
  // A release a crash interrupted is finished before any run on its pod
  // resumes: the run must not start work beside what the release ends.
  std::map<std::string, std::vector<std::string>> releasesByPod;
  for (const std::string& id : owner_.pendingReleases()) {
    if (const std::optional<DeploymentRecord> record = state_.cloneRecord(id)) {
      releasesByPod[record->SerialNumber].push_back(id);
    }
  }
  std::map<std::string, std::vector<std::pair<std::string, bool>>> waiting;
  std::erase_if(resumed, [&](const Resumed& each) {
    const std::optional<DeploymentRecord> record = state_.cloneRecord(each.id);
    if (!record || !releasesByPod.contains(record->SerialNumber)) {
      return false;
    }
    waiting[record->SerialNumber].emplace_back(each.id,
                                               each.status == DeploymentStatus::Starting);
    return true;
  });
  for (auto& [serial, releases] : releasesByPod) {
    resumeAfterReleases(std::move(releases), std::move(waiting[serial]));
  }
  // The run of a stored download or load goes first: another record's new
  // download would race its job on the same archive.
  const auto first = std::ranges::find_if(resumed, &Resumed::storesPreparationJob);
  if (first != resumed.end()) {
    Result<SemaphoreSlot> gate = artifactMu.acquire(stop_);
    if (gate) {
      startDeploymentAdmitted(first->id, *std::move(gate));
    } else {
      startDeployment(first->id);
    }
  }
  for (auto it = resumed.begin(); it != resumed.end(); ++it) {
    if (it == first) {
      continue;
    }
    if (it->status == DeploymentStatus::Starting) {
      startRestart(it->id);
    } else {
      startDeployment(it->id);
    }
  }
  std::size_t count = resumed.size();
  for (const auto& [serial, runs] : waiting) {
    count += runs.size();
  }
  return count;
}

void DeploymentRunner::resumeAfterReleases(std::vector<std::string> releases,
                                           std::vector<std::pair<std::string, bool>> resumed) {
  const auto task = [this, releases = std::move(releases), resumed = std::move(resumed)] {
    try {
      for (const std::string& id : releases) {
        const HostWorkOwner::Turn turn = owner_.takeTurn(id);
        // A refused part stays on its record, for a later action to reach.
        owner_.finishRelease(id);
      }
    } catch (...) {
      // The releases stay stored; the runs go on all the same.
    }
    for (const auto& [id, restart] : resumed) {
      if (restart) {
        startRestart(id);
      } else {
        startDeployment(id);
      }
    }
  };
  if (!runs_.spawn(task)) {
    // No thread: the records keep their releases, and their runs start now.
    for (const auto& [id, restart] : resumed) {
      restart ? startRestart(id) : startDeployment(id);
    }
  }
}

void DeploymentRunner::cancelInterruptedHostWork() {
  std::vector<AbandonedWork> abandoned;
  {
    RecordStore::Edit edit(state_);
    for (const DeploymentRecord* record : edit.inProgressRecords()) {
      if (record->HostJob) {
        abandoned.push_back({record->ID, record->UserID, *record->HostJob});
      }
    }
  }
  cancelAbandonedWork(std::move(abandoned));
  // The actions a crash interrupted are finished all the same.
  resumeAfterReleases(owner_.pendingReleases(), {});
}

void DeploymentRunner::cancelAbandonedWork(std::vector<AbandonedWork> abandoned) {
  for (AbandonedWork& each : abandoned) {
    runs_.spawn([this, each = std::move(each)] { cancelAbandonedWorkNow(each); })
        .ignoreError();  // no thread: the record keeps the work, for a later cancel or delete
  }
}

void DeploymentRunner::cancelAbandonedWorkNow(const AbandonedWork& abandoned) {
  const auto& [id, userID, work] = abandoned;
  try {
    const HostWorkOwner::Turn turn = owner_.takeTurn(id);
    // On the service's stop token: the stop ends the cancel, and the record
    // keeps the work for the next start.
    if (!cancelStoredHostWork(stop_, bridge_, work, userID)) {
      return;  // still stored: a later cancel or delete of the record asks again
    }
    RecordStore::Edit edit(state_);
    if (const DeploymentRecord* record = edit.userRecord(id, userID);
        record != nullptr && record->HostJob == work) {
      // A failed write is carried by the next one.
      edit.commit(id, endHostWork(), OnWriteFailure::Keep).ignoreError();
    }
  } catch (...) {
    // The record keeps the work, for a later cancel or delete.
  }
}

bool DeploymentRunner::releaseLeftWork(const std::string& id, const RunError& error) {
  if (stop_.done()) {
    return false;  // the next start follows the work
  }
  const std::optional<DeploymentRecord> record = state_.cloneRecord(id);
  if (!record || !record->HostJob) {
    return false;
  }
  // A failed start's own stop failed: its text says so, and a delete reaches it.
  if (record->HostJob->kind == HostWorkKind::ServiceStart &&
      error.serviceStop == ServiceStop::Failed) {
    return false;
  }
  // On failure the record keeps the work, for a delete or retry to reach;
  // the run's own failure is what the user reads either way.
  return owner_.releaseLeftWork(id).stoppedService;
}

void DeploymentRunner::closeFailedRun(const ActiveRun& run, const RunError& error,
                                      const std::function<bool(const RunError&)>& close) {
  if (!trimSpace(error.aria2Log).empty()) {
    state_.appendRecordLog(run.id, fmt::format("Aria2 日志:\n{}", error.aria2Log));
  }
  // A record a cancel or delete closed first says so itself, and its
  // release ends the work.
  const bool closed = close(error);
  if (closed) {
    events_.failed(subjectOf(run.record()), error.error.text);
  }
  // Once closed: a run's left work is ended as any finished record's is.
  const bool stoppedNow = closed && releaseLeftWork(run.id, error);
  if ((error.serviceStop == ServiceStop::Stopped || stoppedNow) && !stop_.done()) {
    checkMemoryReleased(run.record());
  }
}

void DeploymentRunner::noteLostRun(const std::string& id, std::string_view reason, bool closed) {
  if (const std::optional<DeploymentRecord> record = state_.cloneRecord(id); record && closed) {
    events_.failed(subjectOf(*record), reason);
  }
}

void DeploymentRunner::closeSucceededRun(const ActiveRun& run, std::string_view apiURL) {
  completeRecord(state_, run.id, apiURL);
  watch_.watch(run.id);
  if (const std::optional<DeploymentRecord> done = state_.cloneRecord(run.id);
      done && done->Status == DeploymentStatus::Succeeded) {
    events_.succeeded(
        subjectOf(*done),
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(done->FinishedAt.secondsSince(done->StartedAt))));
  }
}

StepEvents DeploymentRunner::stepEvents(const EventSubject& subject) const {
  return {.retry = [this, subject](
                       std::string_view call, int attempt,
                       const Error& error) { events_.retry(subject, call, attempt, error); },
          .outage = [this, subject](const Error* error) { events_.outage(subject, error); },
          .stalled = [this, subject](std::string_view what) { events_.stalled(subject, what); }};
}

void DeploymentRunner::checkMemoryReleased(const DeploymentRecord& stopped) {
  runs_
      .spawn([this, run = stoppedRunOf(stopped)] {
        try {
          confirmMemoryReleased(stop_, bridge_, state_, run);
        } catch (...) {
          // The line is a proof the user may do without; never the process's end.
        }
      })
      .ignoreError();  // no thread: the stop stands without its proof
}

HostJobPolicy DeploymentRunner::jobPolicy() const {
  return {.stallLimit = limits_.stallLimit, .leaveRunning = [this] { return stop_.done(); }};
}

std::optional<DeploymentRunner::ActiveRun> DeploymentRunner::beginRun(
    const std::string& id, const std::function<bool(const DeploymentRecord&)>& admits) {
  // Not a request's token: the run outlives the request that started it, and
  // only the service's stop, a cancel or the deadline end it.
  auto [ctx, cancel] = stop_.withTimeout(limits_.runDeadline);
  std::optional<RunRegistry::StartedRun> started = registry_.beginRun(state_, id, admits, cancel);
  if (!started) {
    cancel();
    return std::nullopt;
  }
  return ActiveRun{id, std::move(ctx), *std::move(started)};
}

}  // namespace nbx
