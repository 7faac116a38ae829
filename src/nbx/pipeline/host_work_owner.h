// The one owner of a record's work on the host: the only code that ends it
// (cancels a download or image load job, stops and removes the model
// service), and the gate through which a run starts it. An action that ends
// work stores what it releases on the record first (a HostRelease) and
// clears each part only once the host confirmed it, so a release a crash
// interrupts is finished at the next start. Exactly one cancel of a job
// reaches the host: a run's own cancel is skipped when a release took the
// job; a cancel the host refused may be sent again.
//
// Thread rule: safe from any thread. Actions on one record take turns
// (Turn); no lock of the record store is held over a bridge call. Lock
// order: a record's turn, then the store's locks.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/records/deployment_events.h"
#include "nbx/records/record_store.h"

namespace nbx {

class HostWorkOwner {
 public:
  HostWorkOwner(const HostBridge& bridge, RecordStore& state, const DeploymentEvents& events);
  HostWorkOwner(const HostWorkOwner&) = delete;
  HostWorkOwner& operator=(const HostWorkOwner&) = delete;

  // One record's turn, held from construction to destruction: a second
  // action on the record waits for it, and then sees its outcome. Not
  // reentrant: a thread that holds a record's turn never asks for it again.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class HostWorkOwner;
    Turn(HostWorkOwner* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    HostWorkOwner* owner_;  // null once moved from
    std::string id_;
  };
  // Waits until no other action holds record `id`'s turn, and takes it.
  [[nodiscard]] Turn takeTurn(const std::string& id) EXCLUDES(mu_);

  // ---- Runs ----

  // The record's turn while its run sends a request that starts host work
  // (prepare, load, deploy), when the record still admits such work: it is
  // in progress, no action ends its work, the service is not stopping.
  // nullopt otherwise: the run sends nothing.
  std::optional<Turn> admitStart(const std::string& id) EXCLUDES(mu_);

  // Cancels job `jobID` that record `id`'s run started, with `cancel`, when
  // its step is left while the job runs or the job stood still. Nothing is
  // sent when an action released the job already, or releases it now (the
  // record stored the job, `kept`, and no longer does, or holds it in a
  // release): the release owns that cancel. A job the host took the cancel
  // of is no longer stored. The outcome of the host's answer.
  Result<void> cancelRunJob(const std::string& id, const std::string& jobID, bool kept,
                            const std::function<Result<void>()>& cancel) EXCLUDES(mu_);

  // The host reports cancelled the job record `id` stored before a restart
  // of the service: somebody cancelled it. The record, while in progress,
  // closes as "canceled" with kJobCanceledOnHost in its log, and no longer
  // stores the job.
  void closeCanceledByHost(const std::string& id) EXCLUDES(mu_);

  // Stops the model service of record `id`, whose turn the caller holds, so
  // that the watch's restart deploys it anew: a fresh token with a limit of
  // its own. The outcome of the host's answer.
  Result<void> stopForRestart(const DeploymentRecord& record);

  // ---- Releases ----

  // How a release went.
  struct Outcome {
    // The host's refusal, with what was refused ("停止 AI 模型失败: ..."); the
    // record then holds the work the host did not end, and no release.
    std::optional<std::string> hostError;
    // A delete's record was removed from memory and file.
    bool removed = false;
    // The model service was stopped on the host.
    bool stoppedService = false;
    // The removal of a deleted record could not be written: it stays,
    // saying its service is gone.
    std::optional<Error> writeError;
  };
  // Ends, part by part, the release record `id` holds: each part the host
  // confirmed is cleared from the record, and a release with nothing left
  // closes as its reason says (a delete removes the record). A part the host
  // refuses ends the release: the record keeps that work and the host's
  // error, and a release_failed event goes out. The caller holds the turn.
  Outcome finishRelease(const std::string& id) EXCLUDES(mu_);

  // Ends the work record `id` still holds once it is finished (failed or
  // canceled): a job its run could not cancel, a start whose stop it could
  // not send, or a release pending. Takes the record's turn.
  Outcome releaseLeftWork(const std::string& id) EXCLUDES(mu_);

  // Ends the work that finished records of `userID` on pod `serial`
  // (failed or canceled) still hold, and the releases pending there, before
  // an action starts new work on that pod: never a job beside one that may
  // still run. Takes each record's turn; `heldID` is a record whose turn
  // the caller holds. The host's first refusal.
  std::optional<std::string> releaseLeftWork(std::string_view userID, std::string_view serial,
                                             std::string_view heldID = {}) EXCLUDES(mu_);

  // The records on pod `serial` (any pod when empty) that hold a release:
  // at start-up, the releases a crash interrupted.
  std::vector<std::string> pendingReleases(std::string_view serial = {}) EXCLUDES(mu_);

 private:
  void giveBackTurn(const std::string& id) EXCLUDES(mu_);
  // releaseLeftWork of one record whose turn the caller holds.
  Outcome releaseLeftWorkHeld(const std::string& id) EXCLUDES(mu_);
  // Asks the host to end the release's next part; the error text on refusal.
  Result<void> endNextPart(const DeploymentRecord& record);

  const HostBridge& bridge_;
  RecordStore& state_;
  const DeploymentEvents& events_;

  // Guards busy_. Taken after no other lock and held over no call.
  Mutex mu_;
  CondVar turnFree_;
  // Records whose turn an action or a run holds.
  std::set<std::string, std::less<>> busy_ GUARDED_BY(mu_);
};

}  // namespace nbx
