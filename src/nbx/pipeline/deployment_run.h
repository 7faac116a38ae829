// The deployment run, top to bottom: re-check the pod and stop the services
// the user confirmed, resolve the pod, prepare the runtime image, compose the
// model server, start it and follow its startup, and wait until it answers.
// Each step either hands on what the next needs or fails with the text the
// record shows; the runner's exit closes the record.
//
// Thread rule: a DeploymentRun belongs to one run and is used on its thread;
// it changes its record only through the record store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/semaphore.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/catalog/runtime_image.h"
#include "nbx/pipeline/host_job.h"
#include "nbx/pipeline/host_work_owner.h"
#include "nbx/pipeline/run_error.h"
#include "nbx/pipeline/run_limits.h"
#include "nbx/pipeline/step_events.h"
#include "nbx/records/device_cache.h"
#include "nbx/records/record_store.h"
#include "nbx/records/transitions.h"

namespace nbx {

// One deployment run of record `id` on the run's token `ctx`, from the record
// as it was when the run began. `admitted` is the preparation gate when the
// run took it before it began; `events` receive what its steps report.
class DeploymentRun {
 public:
  DeploymentRun(const HostBridge& bridge, RecordStore& state, DeviceCache& devices,
                HostWorkOwner& owner,
                BinarySemaphore& artifactMu,
                const RunLimits& limits, const std::string& id, const Context& ctx,
                const DeploymentRecord& record, HostJobPolicy jobs, const StepEvents& events,
                std::optional<SemaphoreSlot> admitted);

  // The whole run up to a model service that answers, at the returned URL.
  // A run that an earlier process of the service left goes on from the host
  // work its record stored, skipping the steps before it.
  RunResult<std::string> run();

 private:
  // A step's failure with `error`, its text after `prefix`.
  std::unexpected<RunError> failStep(std::string_view prefix, const Error& error) const;

  void show(const RunStep& step);

  // The stored host work of `kind`, when the run resumes one.
  const HostWork* storedWork(HostWorkKind kind) const;

  // True when an earlier run of the record got past the conflict stop: it
  // stored host work, or showed a later stage. The stop is not repeated.
  bool pastConflictStop() const;

  // Only when the user confirmed stopping: the pod is asked again, and
  // nothing is stopped unless every protected service found was confirmed.
  // A model service of this system already on the pod is stopped with the
  // others; a run resumed past this step stops nothing again.
  RunResult<void> stopConfirmedConflicts();

  // The pod as the host lists it now. A run that resumes host work waits up
  // to a minute for a host that is not up yet, as its first question about
  // that work would.
  RunResult<Device> resolvePod();

  // The network drive root of a run that prepared the image before.
  RunResult<std::string> preparedRoot();

  // Waits until no other preparation runs in the service, then makes sure
  // the pod holds the image. The host job it follows is kept on the record.
  RunResult<std::string> prepareRuntimeImage();

  // Keeps the host work a step follows on the record; every job of the run
  // is for the record's pod. False when the record refused it.
  bool keepHostWork(const std::optional<HostWork>& work);

  void showPreparation(const ArtifactProgress& snapshot);

  // Deploys the service and waits until it answers, all within the start
  // limit; the startup phases reach the record through the sequencer.
  RunResult<std::string> startService(std::string compose, const Device& pod);

  void showStartupPhase(const HostServiceDeployStatus& status);

  const HostBridge& bridge_;
  RecordStore& state_;
  DeviceCache& devices_;
  HostWorkOwner& owner_;
  BinarySemaphore& artifactMu_;  // admits one preparation in the service
  const RunLimits& limits_;
  const std::string& id_;
  const Context& ctx_;
  const DeploymentRecord& record_;  // as it was when the run began
  const RuntimeImageDescriptor image_;
  const HostJobPolicy jobs_;
  const StepEvents& events_;
  std::optional<SemaphoreSlot> admitted_;  // the gate, taken for a stored job before the run
};

}  // namespace nbx
