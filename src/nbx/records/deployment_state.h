// The service's shared state: every deployment record (mirrored into the
// record file), the device list last fetched per user, and the registrations
// of the runs working on records. One owner, one lock: everything here is
// private and reached through the methods below, which copy in and out.
//
// Thread rule: every public method is safe from any thread and takes `mu`
// itself; none calls the bridge, a callback or a cancel function while
// holding it. Lock order: deploymentStartMu, then mu.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "nbx/records/deployment_events.h"
#include "nbx/records/deployment_feed.h"
#include "nbx/records/device.h"
#include "nbx/records/record.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace testing {
class DeploymentStatePeer;
}  // namespace testing

// What an action's change does when the record file cannot be written.
enum class OnWriteFailure {
  Restore,  // the record goes back to what it was; the action fails as a whole
  Keep,     // the change stays in memory, and the next write carries it
};

class DeploymentState {
 public:
  // Opens the store of the record file at `dataPath`: a missing file is an
  // empty store; a file that cannot be read or parsed is an error. Stored
  // records get the current model identity and `modelAPIKey`, and the file
  // is rewritten when that changed anything. Log lines and elapsed times are
  // stamped with `clock`'s wall time; every stage a run enters goes to
  // `events`; the loaded records and every change of a record go to `feed`,
  // when there is one. All must outlive the state.
  static Result<std::unique_ptr<DeploymentState>> open(
      std::string dataPath, std::string modelAPIKey, const Clock& clock,
      const DeploymentEvents& events = DeploymentEvents::silent(), DeploymentFeed* feed = nullptr);

  DeploymentState(const DeploymentState&) = delete;
  DeploymentState& operator=(const DeploymentState&) = delete;

  // The record file and its folder.
  const std::string& dataPath() const { return dataPath_; }
  std::string dataDir() const;
  // The API key every record carries.
  const std::string& modelAPIKey() const { return modelAPIKey_; }
  // The clock of every time stamp in the records.
  const Clock& clock() const { return clock_; }

  // ---- Records ----

  // Applies the transition `change` to the record with the guards that keep
  // its progress, stage and transfer figures from going back, logs a visible
  // change, updates the elapsed time and writes the file (a failed write is
  // carried by the next one). False, with nothing changed or written, when the
  // record is missing, its status is final or the records are frozen; for a
  // final record the run registered on it is also ended (its cancel
  // function is called, after mu is released). A record in progress that
  // enters a new stage goes to the events, after mu is released.
  bool updateRecord(const std::string& id, const Transition& change) EXCLUDES(mu);

  // Appends a log line to the record and writes the file; a missing record
  // is ignored, as is a failed write.
  void appendRecordLog(const std::string& id, std::string_view text) EXCLUDES(mu);

  // True while record `id` shows the run that began at `startedAt`, and that
  // run is over: the record has not started again since.
  bool showsEndedRun(const std::string& id, const Time& startedAt) EXCLUDES(mu);
  // appendRecordLog while showsEndedRun holds, under one hold of mu.
  void appendEndedRunLog(const std::string& id, const Time& startedAt, std::string_view text)
      EXCLUDES(mu);

  // True while a run of record `id` may start work on the host: the record
  // is in progress, no action is ending its work, and the service is not
  // stopping.
  bool admitsHostWork(const std::string& id) EXCLUDES(mu);

  // A clone (public texts) of the record; nullopt when it is missing.
  std::optional<DeploymentRecord> cloneRecord(const std::string& id) EXCLUDES(mu);

  // How many records the state holds, of every user.
  std::size_t recordCount() EXCLUDES(mu);

  // Clones (public texts) of every record of the user, in no order.
  std::vector<DeploymentRecord> cloneUserRecords(std::string_view userID) EXCLUDES(mu);

  // A clone (public texts) of the record when it exists and belongs to
  // `userID`; nullopt otherwise, so another user's record looks missing.
  std::optional<DeploymentRecord> cloneUserRecord(const std::string& id, std::string_view userID)
      EXCLUDES(mu);

  // Records that the record's Pi Agent file was written at `path` and writes
  // the file; also for records in a final status. A missing record is ignored.
  void setPiAgentConfigReady(const std::string& id, std::string_view path) EXCLUDES(mu);

  // From now on records keep what they hold: the service is shutting down,
  // and the runs that its stop ends must not store their end. updateRecord
  // and the other changes of this section do nothing after it. Idempotent.
  void freezeRecords() EXCLUDES(mu);

  // Writes every record to the record file, oldest start first, through a
  // temporary file that replaces it in one step. The first error; the records
  // in memory stay as they are.
  Result<void> flush() EXCLUDES(mu);
  // Writes the record file again when the last write failed, so a change
  // kept in memory lands without waiting for the next change. Every failed
  // try is an error event; the first write that lands after them, an info
  // event. False while the file is still behind.
  bool rewriteIfBehind() EXCLUDES(mu);
  // Waits until a write of the record file has failed and the file is
  // behind, or `stop` ends: true for the first. No clock is read meanwhile,
  // so a waiting writer does not keep a test's clock moving.
  bool waitUntilBehind(const Context& stop) EXCLUDES(mu, behindMu_);

  // ---- Devices ----

  // A copy of the pod from the identity's cached list.
  std::optional<Device> findDevice(std::string_view serial, std::string_view identity) EXCLUDES(mu);
  // The identity's cached list; nullopt before the first fetch.
  std::optional<std::vector<Device>> cachedDevices(std::string_view identity) EXCLUDES(mu);
  // Replaces the identity's cached list.
  void cacheDevices(std::string_view identity, std::vector<Device> list) EXCLUDES(mu);
  // The list the user is shown: each pod's modelReady set from the identity's
  // "succeeded" and "stopped" records, cached, and the accessibility of those
  // records set from their pod's online state (the file is written).
  std::vector<Device> rememberDeviceList(std::string_view identity, std::vector<Device> list)
      EXCLUDES(mu);

  // ---- Runs ----

  class RunRegistration;
  struct StartedRun;
  // Begins a run on record `id` when the record exists and `admits` it: under
  // one hold of mu, takes a copy of the record and registers `cancel` as the
  // way to stop the run, replacing an earlier run's. nullopt, with nothing
  // registered, otherwise. `admits` runs under mu, like a change.
  [[nodiscard]] std::optional<StartedRun> beginRun(
      const std::string& id, const std::function<bool(const DeploymentRecord&)>& admits,
      Context::CancelFn cancel) EXCLUDES(mu);
  // Calls every registered cancel function, after releasing mu.
  void cancelAllRuns() EXCLUDES(mu);

  // Exclusive hold of the records for one action of the API: a check and
  // its changes, and the file write, under one hold of mu. See Edit below.
  class SCOPED_CAPABILITY Edit;

  // Serialises the actions that start runs (create, retry, and clean up then
  // retry) for their whole check-and-insert. Starting a stopped service does
  // not take it: it checks no other deployment, and its run registers itself.
  // Taken before mu, never while a method of this state is running on the
  // same thread.
  class SCOPED_CAPABILITY DeploymentStartLock;

 private:
  // Tests put records in and look at them as stored.
  friend class testing::DeploymentStatePeer;

  DeploymentState(std::string dataPath, std::string modelAPIKey, const Clock& clock,
                  const DeploymentEvents& events, DeploymentFeed* feed);

  Result<void> load() EXCLUDES(mu);
  // Writes the file; a failure marks it behind and a landing write after
  // failures ends that, each noted for the events.
  Result<void> flushLocked() REQUIRES(mu);
  Result<void> writeFileLocked() REQUIRES(mu);
  // Hands the write notes to the events; called after mu is released.
  void emitWriteNotes(std::vector<std::optional<Error>> notes) const;
  std::vector<std::optional<Error>> takeWriteNotesLocked() REQUIRES(mu) {
    return std::exchange(writeNotes_, {});
  }
  // The record `id` when it shows the ended run that began at `startedAt`.
  DeploymentRecord* endedRunLocked(const std::string& id, const Time& startedAt) REQUIRES(mu);
  // updateRecord's change of a record in progress, its guards and its write.
  // True when the record entered a new stage.
  bool applyRunChangeLocked(DeploymentRecord& record, const Transition& change) REQUIRES(mu);
  void unregisterRun(const std::string& id, std::uint64_t token) EXCLUDES(mu);
  // Where a record's log stood before a change: its lines counted and kept.
  struct LogMark {
    std::uint64_t added = 0;
    std::size_t kept = 0;
  };
  static LogMark logMark(const DeploymentRecord& record) {
    return {record.LogLinesAdded, record.Logs.size()};
  }
  // Publishes record `id` as it stands after a change, with the log lines
  // added since `before` (or its whole log when the change replaced it), or
  // its removal when it is gone; `wakes` must go after mu is released.
  void publishLocked(const std::string& id, std::string_view userID, LogMark before,
                     DeploymentFeed::Wakes& wakes) REQUIRES(mu);

  // ---- Constant after construction ----
  const std::string dataPath_;
  const std::string modelAPIKey_;
  const Clock& clock_;
  const DeploymentEvents& events_;
  DeploymentFeed* const feed_;  // null: nobody watches

  // Held by a DeploymentStartLock across a whole start action, so two
  // requests cannot both pass the checks for the same pod.
  Mutex deploymentStartMu ACQUIRED_BEFORE(mu);

  // Guards every member below and every write of the record file. Shared for
  // reads, exclusive for changes. Invariant: the file holds the records as of
  // the last successful flushLocked.
  SharedMutex mu;
  // Record id → record, for every user.
  std::map<std::string, DeploymentRecord> records GUARDED_BY(mu);
  // User identity → the device list last fetched for it.
  std::map<std::string, std::vector<Device>, std::less<>> devices GUARDED_BY(mu);
  // Record id → cancel function of the run working on the record.
  std::map<std::string, Context::CancelFn> cancelFuncs GUARDED_BY(mu);
  // Record id → the token of the run that registered cancelFuncs[id]; a run
  // removes both only while its own token is stored.
  std::map<std::string, std::uint64_t> runTokens GUARDED_BY(mu);
  std::uint64_t lastRunToken_ GUARDED_BY(mu) = 0;
  // Set by freezeRecords.
  bool frozen_ GUARDED_BY(mu) = false;
  // The last write of the file failed: memory holds changes the file lacks.
  bool behind_ GUARDED_BY(mu) = false;
  // Mirrors behind_ for waitUntilBehind, which cannot wait on the shared mu.
  // Taken after mu.
  Mutex behindMu_ ACQUIRED_AFTER(mu);
  CondVar behindChanged_;
  bool behindSignal_ GUARDED_BY(behindMu_) = false;
  // Writes that failed (their errors) and a write that landed after them
  // (nullopt), in order, until they go to the events.
  std::vector<std::optional<Error>> writeNotes_ GUARDED_BY(mu);
};

// A run's hold on its record's cancel registration, for the whole run. When
// it goes it fires the run's token, then removes the registration unless a
// later run of the record has registered since.
class DeploymentState::RunRegistration {
 public:
  RunRegistration(RunRegistration&& other) noexcept;
  RunRegistration& operator=(RunRegistration&&) = delete;
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;
  ~RunRegistration();

 private:
  friend class DeploymentState;
  RunRegistration(DeploymentState* state, std::string id, std::uint64_t token,
                  Context::CancelFn cancel)
      : state_(state), id_(std::move(id)), token_(token), cancel_(std::move(cancel)) {}

  DeploymentState* state_;  // null once moved from
  std::string id_;
  std::uint64_t token_;
  Context::CancelFn cancel_;
};

struct DeploymentState::StartedRun {
  DeploymentRecord record;  // as it was when the run began
  RunRegistration registration;
};

// Holds mu for writing from construction to destruction. The records it
// shows are read-only and valid while it lasts; they change only through
// commit, commitAll and remove, each with its write of the file. No bridge
// call, callback or cancel function may run while an Edit lives: copy what
// they need, end the Edit, then call.
class SCOPED_CAPABILITY DeploymentState::Edit {
 public:
  explicit Edit(DeploymentState& state) ACQUIRE(state.mu);
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;
  // Publishes the records the edit changed, releases mu, then ends the runs
  // of removed records (their cancel functions are called) and wakes the
  // feed's watchers.
  ~Edit() RELEASE();

  // The stored record when it exists and belongs to `userID`, else null.
  const DeploymentRecord* userRecord(const std::string& id, std::string_view userID) const;
  // A record of the user on the pod that is queued, deploying or starting,
  // other than `exceptID`; null when there is none.
  const DeploymentRecord* inProgressOnPod(std::string_view userID, std::string_view serial,
                                          std::string_view exceptID = {}) const;
  // A record of the user on the pod, other than `exceptID`, that may hold the
  // pod's model service: succeeded, stopped or in progress; null when none.
  const DeploymentRecord* serviceHolderOnPod(std::string_view userID, std::string_view serial,
                                             std::string_view exceptID) const;
  // The user's latest "succeeded" or "stopped" record on the pod with no run
  // registered (finish time, else start time; the first of equal times).
  const DeploymentRecord* reusableRecord(std::string_view userID, std::string_view serial) const;
  // Every record whose status is in progress (queued, deploying, starting).
  std::vector<const DeploymentRecord*> inProgressRecords() const;
  // Every record `wanted` holds for, of every user.
  std::vector<const DeploymentRecord*> matching(
      const std::function<bool(const DeploymentRecord&)>& wanted) const;
  // The stored record of any user, else null.
  const DeploymentRecord* record(const std::string& id) const;
  // A copy of the cancel function of the run working on the record; empty
  // when none is registered.
  Context::CancelFn cancelFunction(const std::string& id) const;

  // One change of a commitAll: a transition applied to the stored record
  // `id`, or to a new record with that id when `create` holds.
  struct Change {
    std::string id;
    bool create = false;
    Transition transition;
  };
  // Applies every change, then writes the file once; on a failed write,
  // `onFailure` says whether the changes stay (Restore removes the new
  // records too). Fails, with nothing changed, when a record to change is
  // missing or a new record's id is in use. The outcome of the write.
  Result<void> commitAll(const std::vector<Change>& changes, OnWriteFailure onFailure);
  // commitAll of one change to the stored record `id`.
  Result<void> commit(const std::string& id, const Transition& change, OnWriteFailure onFailure);
  // Removes the record, writing the file first: on a failed write the record
  // stays as it was. Its run ends as the edit does: a run must never carry
  // on for a record that is gone.
  Result<void> remove(const std::string& id);
  // Wall time of the state's clock.
  Time now() const { return state_.clock_.wallNow(); }

 private:
  // A record of the user on the pod, other than `exceptID`, whose status is
  // `wanted`; null when there is none.
  const DeploymentRecord* findOnPod(std::string_view userID, std::string_view serial,
                                    std::string_view exceptID,
                                    const std::function<bool(DeploymentStatus)>& wanted) const;

  // A record the edit changed or removed, with its log as it stood before.
  struct Touched {
    std::string id;
    std::string userID;
    LogMark before;
  };
  void touch(const std::string& id, const DeploymentRecord* record);

  DeploymentState& state_;
  std::vector<Touched> touched_;            // published as the edit ends
  std::vector<Context::CancelFn> removed_;  // called after mu is released
  std::vector<std::optional<Error>> writeNotes_;  // emitted after mu is released
  DeploymentFeed::Wakes wakes_;             // woken after mu is released
};

class SCOPED_CAPABILITY DeploymentState::DeploymentStartLock {
 public:
  explicit DeploymentStartLock(DeploymentState& state) ACQUIRE(state.deploymentStartMu)
      : mu_(state.deploymentStartMu) {
    mu_.lock();
  }
  DeploymentStartLock(const DeploymentStartLock&) = delete;
  DeploymentStartLock& operator=(const DeploymentStartLock&) = delete;
  ~DeploymentStartLock() RELEASE() { mu_.unlock(); }

 private:
  Mutex& mu_;
};

}  // namespace nbx
