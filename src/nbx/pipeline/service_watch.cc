#include "nbx/pipeline/service_watch.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/scope_exit.h"
#include "base/text.h"
#include "nbx/pipeline/health_wait.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

// Why the model does not answer, from its container as the host reports it.
std::string_view causeOf(const Result<HostServiceDeployStatus>& status) {
  if (!status) {
    return kCauseNoAnswer;
  }
  const std::string state = asciiLower(trimSpace(status->state));
  const std::string health = asciiLower(trimSpace(status->health));
  if (state == "exited" || state == "dead") {
    return kCauseExited;
  }
  if (state == "restarting") {
    return kCauseRestarting;
  }
  if (state == "running" && health == "starting") {
    return kCauseStarting;
  }
  return kCauseNoAnswer;
}

// The watch's restarts of the record within the last kAutoRestartWindow.
std::size_t recentAutoRestarts(const DeploymentRecord& r, const Time& now) {
  return std::ranges::count_if(r.AutoRestarts, [&](const Time& at) {
    return now.secondsSince(at) <
           std::chrono::duration<double>(kAutoRestartWindow).count();
  });
}

// The record says already that no further restart comes.
bool saidLimit(const DeploymentRecord& r) {
  return !r.AutoRestarts.empty() && std::ranges::any_of(r.Logs, [&](const DeploymentLog& line) {
    return line.Message == kAutoRestartLimitLine && line.Timestamp >= r.AutoRestarts.back();
  });
}

}  // namespace

ServiceWatch::ServiceWatch(const HostBridge& bridge, RecordStore& state, HostWorkOwner& owner,
                           const DeploymentEvents& events, Context stop, const RunLimits& limits,
                           RestartFn restart)
    : bridge_(bridge),
      state_(state),
      owner_(owner),
      events_(events),
      stop_(std::move(stop)),
      interval_(limits.watchInterval),
      healAfter_(limits.healAfter),
      restart_(std::move(restart)) {}

void ServiceWatch::watch(const std::string& id) {
  if (interval_ <= Clock::Duration::zero() || stop_.done()) {
    return;
  }
  {
    MutexLock lock(mu_);
    if (!watched_.insert(id).second) {
      return;
    }
  }
  if (!watches_.spawn([this, id] { follow(id); })) {
    MutexLock lock(mu_);
    watched_.erase(id);  // no thread: the record goes unwatched until its next success
  }
}

void ServiceWatch::watchAll() {
  std::vector<std::string> succeeded;
  {
    RecordStore::Edit edit(state_);
    for (const DeploymentRecord* record : edit.matching([](const DeploymentRecord& r) {
           return r.Status == DeploymentStatus::Succeeded;
         })) {
      succeeded.push_back(record->ID);
    }
  }
  for (const std::string& id : succeeded) {
    watch(id);
  }
}

void ServiceWatch::follow(const std::string& id) {
  const ScopeExit unwatched([&] {
    MutexLock lock(mu_);
    watched_.erase(id);
  });
  try {
    ServiceVerdicts verdicts;
    const Clock& clock = stop_.clock();
    for (Clock::TimePoint next = clock.now() + interval_;; next += interval_) {
      if (!stop_.sleepUntil(next)) {
        return;
      }
      // The probe and its change take their turn with the record's actions.
      const HostWorkOwner::Turn turn = owner_.takeTurn(id);
      const std::optional<DeploymentRecord> record = state_.cloneRecord(id);
      if (!record || record->Status != DeploymentStatus::Succeeded) {
        return;  // stopped, restarted or deleted: its watch ends
      }
      const auto [probeCtx, endProbe] = stop_.withTimeout(kWatchProbeTimeout);
      const Probe probed = probe(*record, probeCtx);
      endProbe();
      if (stop_.done()) {
        return;  // a probe the stop cut short says nothing of the model
      }
      const std::optional<VerdictChange> change = verdicts.take(probed);
      {
        RecordStore::Edit edit(state_);
        if (const DeploymentRecord* now = edit.record(id);
            now == nullptr || now->Status != DeploymentStatus::Succeeded) {
          return;
        }
        // Kept on a failed write: the next write carries it.
        Transition noted = noteServiceProbe(probed.at);
        if (change) {
          noted =
              noted.then(showServiceVerdict(change->verdict, change->message,
                                            change->unhealthySince, change->logLine, probed.at));
        }
        edit.commit(id, noted, OnWriteFailure::Keep).ignoreError();
      }
      if (change && !change->logLine.empty()) {
        const EventSubject subject = subjectOf(*record);
        if (change->outage) {
          events_.recovered(subject, *change->outage);
        } else if (change->verdict == ServiceVerdict::Unhealthy) {
          events_.unhealthy(subject, probed.cause);
        } else if (change->verdict == ServiceVerdict::Unreachable) {
          events_.unreachable(subject);
        }
      }
      if (healIfDue(id, verdicts)) {
        restart_(id);
        return;  // the restart's success watches the record anew
      }
    }
  } catch (...) {
    // The record goes unwatched until its next success; never the process's end.
  }
}

Probe ServiceWatch::probe(const DeploymentRecord& record, const Context& ctx) {
  const Time at = ctx.clock().wallNow();
  const Result<HealthResponse> answer =
      bridge_.probeServiceHealth(ctx, record.SerialNumber, modelListProbe(), record.UserID);
  if (answer && listsAModel(*answer)) {
    return {.outcome = Probe::Outcome::Passed, .at = at};
  }
  if (answer) {
    // The host answered for the pod: the model does not, and its container
    // says why.
    return {.outcome = Probe::Outcome::Failed,
            .cause = causeOf(bridge_.fetchServiceDeployProgress(ctx, record.SerialNumber,
                                                                record.UserID)),
            .at = at};
  }
  // The host did not answer for the pod: its device list tells an offline
  // pod from a host that is busy.
  const Result<std::vector<HostDevice>> pods = bridge_.fetchHostDevices(ctx, record.UserID);
  if (pods && std::ranges::any_of(*pods, [&](const HostDevice& pod) {
        return pod.serialNumber == record.SerialNumber && !pod.online;
      })) {
    return {.outcome = Probe::Outcome::PodOffline, .at = at};
  }
  return {.outcome = Probe::Outcome::HostSilent, .at = at};
}

bool ServiceWatch::healIfDue(const std::string& id, const ServiceVerdicts& verdicts) {
  const Time now = stop_.clock().wallNow();
  if (!verdicts.restartDue(now, healAfter_)) {
    return false;
  }
  const std::optional<DeploymentRecord> record = state_.cloneRecord(id);
  if (!record) {
    return false;
  }
  if (recentAutoRestarts(*record, now) >= static_cast<std::size_t>(kMaxAutoRestarts)) {
    if (!saidLimit(*record)) {
      RecordStore::Edit edit(state_);
      edit.commit(id, noteAutoRestartLimit(now), OnWriteFailure::Keep)
          .ignoreError();  // the next write carries the line
      events_.healLimit(subjectOf(*record));
    }
    return false;
  }
  // The deploy of the restart replaces the container; a model that hangs is
  // stopped first all the same. A stop that fails leaves that to the deploy.
  owner_.stopForRestart(*record).ignoreError();
  {
    RecordStore::Edit edit(state_);
    // Kept on a failed write: the restart runs all the same.
    edit.commit(id, autoRestart(now, state_.modelAPIKey()), OnWriteFailure::Keep).ignoreError();
  }
  events_.healing(subjectOf(*record), static_cast<std::int64_t>(record->AutoRestarts.size() + 1));
  return true;
}

}  // namespace nbx
