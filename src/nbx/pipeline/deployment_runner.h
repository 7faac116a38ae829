// The deployment runs of the service. A deployment run takes a queued record
// to a healthy model service on its pod, or to a failed record that says
// why; a restart run starts the stopped service of a deployment again. Each
// run works in the background, answers nobody, and shows its progress only
// on its record.
//
// Thread rule: every member is safe from any thread. Runs share the service
// only through the record store and the gate that admits one runtime
// image preparation at a time. Every run's token descends from `stop`: the
// owner ends `stop` before the runner goes, and the destructor then waits
// for the runs, which end promptly once their tokens have fired.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/semaphore.h"
#include "base/task_set.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/pipeline/host_job.h"
#include "nbx/pipeline/host_work_owner.h"
#include "nbx/pipeline/run_error.h"
#include "nbx/pipeline/run_limits.h"
#include "nbx/pipeline/service_watch.h"
#include "nbx/pipeline/step_events.h"
#include "nbx/records/deployment_events.h"
#include "nbx/records/device_cache.h"
#include "nbx/records/record_store.h"
#include "nbx/records/run_registry.h"

namespace nbx {

namespace testing {
class DeploymentRunnerPeer;
}  // namespace testing

class DeploymentRunner {
 public:
  // The runs' events go to `events`, which must outlive the runner.
  DeploymentRunner(const HostBridge& bridge, RecordStore& state, RunRegistry& runs,
                   DeviceCache& devices, HostWorkOwner& owner,
                   Context stop,
                   RunLimits limits = {},
                   const DeploymentEvents& events = DeploymentEvents::silent());
  DeploymentRunner(const DeploymentRunner&) = delete;
  DeploymentRunner& operator=(const DeploymentRunner&) = delete;
  // Joins the watches, then the runs; the owner ends `stop` first.
  ~DeploymentRunner();

  // Watches every succeeded record's model (see ServiceWatch). Called once
  // at start-up; each later success watches its record itself.
  void startWatching() { watch_.watchAll(); }

  // Starts runDeployment or runStartService for record `id` in the
  // background. When no thread can be started, or the run ends by an
  // exception, the record is closed as a failed deployment or a failed
  // restart with the reason.
  void startDeployment(const std::string& id);
  void startRestart(const std::string& id);

  // Gives every record an earlier process left in progress a run again in
  // the background; on a pod where a crash left a release pending, the
  // release is finished first (a pending delete removes its record): a deployment run for "queued" and "deploying", a restart
  // for "starting", each registered like any run. A record resumed too often
  // in its current run ends failed instead (resumeAfterRestart), and the
  // host work it stored is cancelled in the background. The run of a record
  // that stored a download or load job takes the preparation gate before
  // any other run can ask for it. Called once at start-up, before the front
  // serves. How many records got a run again.
  std::size_t resumeInterrupted();
  // Resuming is switched off: the host work that records in progress stored
  // is cancelled in the background, so nothing runs on the host for a record
  // no run follows, and the releases a crash interrupted are finished. The
  // records in progress stay as they are. Called once at start-up.
  void cancelInterruptedHostWork();

  // After a stop of the model service of `stopped`'s run: checks in the
  // background that its memory is free, and logs what it found on the
  // record (confirmMemoryReleased). Nothing waits for it.
  void checkMemoryReleased(const DeploymentRecord& stopped);

  // The whole deployment of a "queued" record, on the calling thread. A
  // record that is missing or cancelled is left alone. `admitted` is the
  // preparation gate when the caller took it already.
  void runDeployment(const std::string& id, std::optional<SemaphoreSlot> admitted = std::nullopt);
  // The restart of a record the start action has set "starting", on the
  // calling thread; any other record is left alone.
  void runStartService(const std::string& id);

 private:
  // Tests wait until no background run is left.
  friend class testing::DeploymentRunnerPeer;

  // A run's hold on its record for its whole life: the record as it was at
  // the start, the run's token, and the registration that fires the token
  // and unregisters the run when it goes.
  struct ActiveRun {
    std::string id;
    Context ctx;
    RunRegistry::StartedRun started;
    const DeploymentRecord& record() const { return started.record; }
  };

  // Begins a run on record `id` with a fresh token limited to the run
  // deadline, when the record exists and `admits` it.
  std::optional<ActiveRun> beginRun(const std::string& id,
                                    const std::function<bool(const DeploymentRecord&)>& admits);
  // How the runs treat host jobs: the stall limit, and jobs left running
  // when the service stops.
  HostJobPolicy jobPolicy() const;
  // Host work a record stores that no run follows.
  struct AbandonedWork {
    std::string id;
    std::string userID;
    HostWork work;
  };
  // Cancels each in the background; once the host has let go of one, its
  // record no longer stores it.
  void cancelAbandonedWork(std::vector<AbandonedWork> abandoned);
  // One of them, on the calling thread.
  void cancelAbandonedWorkNow(const AbandonedWork& abandoned);
  // After a failed run closed its record: ends the host work record `id`
  // still stores (a step before the one that would have taken it up
  // failed, or its own cancel failed), unless the service stops; the record
  // keeps work whose end fails again. A start whose stop `error` says failed
  // already is left to a delete. True when a model service was stopped.
  bool releaseLeftWork(const std::string& id, const RunError& error);
  // Finishes the releases `releases` (records on one pod), then starts the
  // runs `resumed` (record ids and whether each is a restart) on that pod,
  // in the background.
  void resumeAfterReleases(std::vector<std::string> releases,
                           std::vector<std::pair<std::string, bool>> resumed);
  // The one exit of a failed run: its left work cancelled, the downloader
  // log kept, the record closed by `close` (false when a cancel or delete
  // closed it first), and the memory of a model service the failure stopped
  // checked.
  void closeFailedRun(const ActiveRun& run, const RunError& error,
                      const std::function<bool(const RunError&)>& close);
  // A run that could not start or ended by an exception: its record was
  // closed with `reason` when `closed` holds, which the process log says.
  void noteLostRun(const std::string& id, std::string_view reason, bool closed);
  // The exit of a run whose model service answers at `apiURL`.
  void closeSucceededRun(const ActiveRun& run, std::string_view apiURL);
  // What the steps of a run about `subject` report, passed on as its events.
  StepEvents stepEvents(const EventSubject& subject) const;
  // Starts a deployment run that holds the preparation gate from the start.
  void startDeploymentAdmitted(const std::string& id, SemaphoreSlot admitted);

  const HostBridge& bridge_;
  RecordStore& state_;
  RunRegistry& registry_;
  DeviceCache& devices_;
  HostWorkOwner& owner_;
  const Context stop_;
  const RunLimits limits_;
  const DeploymentEvents& events_;
  // Admits one runtime image preparation in the whole service, across users.
  BinarySemaphore artifactMu;
  // The watch of succeeded records, which restarts a model through the runs;
  // it outlives the runs, which hand it each success.
  ServiceWatch watch_;
  // Declared last: the runs end before anything they use goes.
  TaskSet runs_;
};

}  // namespace nbx
