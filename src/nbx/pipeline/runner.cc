#include "nbx/pipeline/runner.h"

#include <fmt/core.h>

#include <exception>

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

DeploymentRunner::DeploymentRunner(const HostBridge& bridge, DeploymentState& state, Context stop,
                                   RunLimits limits)
    : bridge_(bridge), state_(state), stop_(std::move(stop)), limits_(limits) {}

void DeploymentRunner::startDeployment(const std::string& id) {
  startRun(
      runs_, [this, id] { runDeployment(id); },
      [this, id](std::string_view reason) { finishRecord(state_, id, reason, ""); });
}

void DeploymentRunner::startRestart(const std::string& id) {
  startRun(
      runs_, [this, id] { runStartService(id); },
      [this, id](std::string_view reason) { finishStart(state_, id, reason); });
}

void DeploymentRunner::resumeInterrupted() {
  std::vector<std::pair<std::string, DeploymentStatus>> resumed;
  {
    DeploymentState::Edit edit(state_);
    const Time now = edit.now();
    for (DeploymentRecord* record : edit.inProgressRecords()) {
      if (resumeAfterRestart(*record, now)) {
        resumed.emplace_back(record->ID, record->Status);
      }
    }
    // A failed write is carried by the runs' first updates.
    edit.flush().ignoreError();
  }
  for (const auto& [id, status] : resumed) {
    if (status == DeploymentStatus::Starting) {
      startRestart(id);
    } else {
      startDeployment(id);
    }
  }
}

std::optional<DeploymentRunner::ActiveRun> DeploymentRunner::beginRun(
    const std::string& id, const std::function<bool(const DeploymentRecord&)>& admits) {
  // Not a request's token: the run outlives the request that started it, and
  // only the service's stop, a cancel or the deadline end it.
  auto [ctx, cancel] = stop_.withTimeout(limits_.runDeadline);
  std::optional<DeploymentState::StartedRun> started = state_.beginRun(id, admits, cancel);
  if (!started) {
    cancel();
    return std::nullopt;
  }
  return ActiveRun{id, std::move(ctx), *std::move(started)};
}

}  // namespace nbx
