#include "nbx/pipeline/runner.h"

#include "nbx/pipeline/run_outcome.h"

namespace nbx {

DeploymentRunner::DeploymentRunner(const HostBridge& bridge, DeploymentState& state, Context stop,
                                   Clock::Duration serviceStartTimeout)
    : bridge_(bridge),
      state_(state),
      stop_(std::move(stop)),
      serviceStartTimeout_(serviceStartTimeout) {}

void DeploymentRunner::startDeployment(const std::string& id) {
  if (Result<void> started = runs_.spawn([this, id] { runDeployment(id); }); !started) {
    finishRecord(state_, id, started.error().text, "");
  }
}

void DeploymentRunner::startRestart(const std::string& id) {
  if (Result<void> started = runs_.spawn([this, id] { runStartService(id); }); !started) {
    finishStart(state_, id, started.error().text);
  }
}

std::optional<DeploymentRunner::ActiveRun> DeploymentRunner::beginRun(
    const std::string& id, const std::function<bool(const DeploymentRecord&)>& admits) {
  // Not a request's token: the run outlives the request that started it, and
  // only the service's stop, a cancel or the deadline end it.
  auto [ctx, cancel] = stop_.withTimeout(kRunDeadline);
  std::optional<DeploymentState::StartedRun> started = state_.beginRun(id, admits, cancel);
  if (!started) {
    cancel();
    return std::nullopt;
  }
  return ActiveRun{id, std::move(ctx), *std::move(started)};
}

}  // namespace nbx
