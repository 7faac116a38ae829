// Every deployment record, mirrored into the record file, and the stream of
// their changes. The runs working on records are kept by a RunRegistry and
// the users' device lists by a DeviceCache, each behind its own lock.
//
// Each change is numbered. The feed receives the changes after mu is
// released, in their order. A run's changes reach the file after mu is
// released too: the records are written out under a short hold of mu, and
// the file is synced and put in place after it. The changes of an Edit, which an
// API answer depends on, are written before the edit ends. A run's change of status, stage, error or log is written at
// once; its other changes (progress ticks) at most once a second, the rest
// riding on the next write.
//
// Thread rule: every public method is safe from any thread and takes `mu`
// itself; none calls the bridge, a callback or a cancel function while
// holding it. Lock order: deploymentStartMu, fileMu_, mu, then the run
// registry's lock and outboxMu_.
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
#include "nbx/records/run_registry.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace testing {
class RecordStorePeer;
}  // namespace testing

// What an action's change does when the record file cannot be written.
enum class OnWriteFailure {
  Restore,  // the record goes back to what it was; the action fails as a whole
  Keep,     // the change stays in memory, and the next write carries it
};

class RecordStore {
 public:
  // Opens the store of the record file at `dataPath`: a missing file is an
  // empty store; a file that cannot be read or parsed is an error. Stored
  // records get the current model identity and `modelAPIKey`, and the file
  // is rewritten when that changed anything. Log lines and elapsed times are
  // stamped with `clock`'s wall time; the runs on records are asked of
  // `runs`; every stage a run enters goes to `events`; the loaded records
  // and every change of a record go to `feed`, when there is one. All must
  // outlive the store.
  static Result<std::unique_ptr<RecordStore>> open(
      std::string dataPath, std::string modelAPIKey, const Clock& clock, RunRegistry& runs,
      const DeploymentEvents& events = DeploymentEvents::silent(), DeploymentFeed* feed = nullptr);

  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // The record file and its folder.
  const std::string& dataPath() const { return dataPath_; }
  std::string dataDir() const;
  // The API key every record carries.
  const std::string& modelAPIKey() const { return modelAPIKey_; }
  // The clock of every time stamp in the records.
  const Clock& clock() const { return clock_; }

  // ---- Changes of a run ----

  // Applies the transition `change` to the record with the guards that keep
  // its progress, stage and transfer figures from going back, logs a visible
  // change, updates the elapsed time and writes the file (a failed write is
  // carried by the next one). False, with nothing changed or written, when the
  // record is missing, its status is final or the records are frozen; for a
  // final record the run registered on it is also ended (its cancel
  // function is called, after mu is released). A record in progress that
  // enters a new stage goes to the events, after mu is released.
  bool updateRecord(const std::string& id, const Transition& change)
      EXCLUDES(mu, fileMu_, outboxMu_);

  // Appends a log line to the record and writes the file; a missing record
  // is ignored, as is a failed write.
  void appendRecordLog(const std::string& id, std::string_view text)
      EXCLUDES(mu, fileMu_, outboxMu_);

  // True while record `id` shows the run that began at `startedAt`, and that
  // run is over: the record has not started again since.
  bool showsEndedRun(const std::string& id, const Time& startedAt) EXCLUDES(mu);
  // appendRecordLog while showsEndedRun holds, under one hold of mu.
  void appendEndedRunLog(const std::string& id, const Time& startedAt, std::string_view text)
      EXCLUDES(mu, fileMu_, outboxMu_);

  // Records that the record's Pi Agent file was written at `path` and writes
  // the file; also for records in a final status. A missing record is ignored.
  void setPiAgentConfigReady(const std::string& id, std::string_view path)
      EXCLUDES(mu, fileMu_, outboxMu_);

  // The list the user is shown: each pod's modelReady set from the
  // identity's "succeeded" and "stopped" records, and the accessibility of
  // those records set from their pod's online state (the file is written
  // when that changed one).
  std::vector<Device> showPods(std::string_view identity, std::vector<Device> list)
      EXCLUDES(mu, fileMu_, outboxMu_);

  // ---- Reads ----

  // True while a run of record `id` may start work on the host: the record
  // is in progress, no action is ending its work, and the service is not
  // stopping.
  bool admitsHostWork(const std::string& id) EXCLUDES(mu);

  // A clone (public texts) of the record; nullopt when it is missing.
  std::optional<DeploymentRecord> cloneRecord(const std::string& id) EXCLUDES(mu);

  // A copy of the stored record when it exists and `wanted` holds for it;
  // `wanted` runs under a shared hold of mu and may take locks that come
  // after it (the run registry's).
  std::optional<DeploymentRecord> cloneStoredIf(
      const std::string& id, const std::function<bool(const DeploymentRecord&)>& wanted)
      EXCLUDES(mu);

  // How many records the store holds, of every user.
  std::size_t recordCount() EXCLUDES(mu);

  // Clones (public texts) of every record of the user, in no order.
  std::vector<DeploymentRecord> cloneUserRecords(std::string_view userID) EXCLUDES(mu);

  // A clone (public texts) of the record when it exists and belongs to
  // `userID`; nullopt otherwise, so another user's record looks missing.
  std::optional<DeploymentRecord> cloneUserRecord(const std::string& id, std::string_view userID)
      EXCLUDES(mu);

  // ---- The file ----

  // From now on records keep what they hold: the service is shutting down,
  // and the runs that its stop ends must not store their end. updateRecord
  // and the other changes above do nothing after it. Idempotent.
  void freezeRecords() EXCLUDES(mu);

  // Writes every record to the record file, oldest start first, through a
  // temporary file that replaces it in one step. The first error; the records
  // in memory stay as they are.
  Result<void> flush() EXCLUDES(mu, fileMu_, outboxMu_);
  // Writes the record file again when the last write failed, so a change
  // kept in memory lands without waiting for the next change. Every failed
  // try is an error event; the first write that lands after them, an info
  // event. False while the file is still behind.
  bool rewriteIfBehind() EXCLUDES(mu, fileMu_, outboxMu_);
  // Waits until a write of the record file has failed and the file is
  // behind, or `stop` ends: true for the first. No clock is read meanwhile,
  // so a waiting writer does not keep a test's clock moving.
  bool waitUntilBehind(const Context& stop) EXCLUDES(behindMu_);

  // Exclusive hold of the records for one action of the API: a check and
  // its changes, and the file write, under one hold of mu. See Edit below.
  class SCOPED_CAPABILITY Edit;

  // Serialises the actions that start runs (create, retry, and clean up then
  // retry) for their whole check-and-insert. Starting a stopped service does
  // not take it: it checks no other deployment, and its run registers itself.
  // Taken before mu, never while a method of this store is running on the
  // same thread.
  class SCOPED_CAPABILITY DeploymentStartLock;

 private:
  // Tests put records in and look at them as stored.
  friend class testing::RecordStorePeer;

  RecordStore(std::string dataPath, std::string modelAPIKey, const Clock& clock, RunRegistry& runs,
              const DeploymentEvents& events, DeploymentFeed* feed);

  Result<void> load() EXCLUDES(fileMu_, mu);

  // How a change outside an Edit reaches the file.
  enum class Write {
    Now,        // at once
    Coalesced,  // at once unless the file was written less than a second ago
  };
  // The one way a record changes outside an Edit: under mu, `change` edits
  // the record `id` when it is there and the records are not frozen, and
  // says whether it changed it; the change is numbered and goes to the feed
  // and the file after mu is released. False when nothing changed.
  bool applyChange(const std::string& id,
                   const std::function<bool(DeploymentRecord&, Write&)>& change)
      EXCLUDES(mu, fileMu_, outboxMu_);

  // Writes the file unless it holds change `upTo` already (always when
  // `upTo` is nullopt): the records are written out under a hold of mu, and
  // the file is synced and renamed after it.
  Result<void> writeOut(std::optional<std::uint64_t> upTo) EXCLUDES(fileMu_, mu);
  // The same under the caller's holds: an Edit's write.
  Result<void> flushLocked() REQUIRES(fileMu_, mu);
  // Notes the outcome of a write: a failure marks the file behind and a
  // landing write after failures ends that, each noted for the events.
  void noteWriteLocked(const Result<void>& written, std::uint64_t number) REQUIRES(fileMu_);
  // Hands the write notes to the events; called after every lock is released.
  void emitWriteNotes() EXCLUDES(fileMu_);

  // Publishes record `id` as it stands after a change, with the log lines
  // added since `before` (or its whole log when the change replaced it), or
  // its removal when it is gone: the change waits in the outbox until
  // deliver() hands it to the feed.
  struct LogMark {
    std::uint64_t added = 0;
    std::size_t kept = 0;
  };
  static LogMark logMark(const DeploymentRecord& record) {
    return {record.LogLinesAdded, record.Logs.size()};
  }
  void publishLocked(const std::string& id, std::string_view userID, LogMark before)
      REQUIRES(mu) EXCLUDES(outboxMu_);
  // Hands the waiting changes to the feed, in their order; called after mu
  // is released.
  void deliver() EXCLUDES(mu, deliverMu_, outboxMu_);

  // The record `id` when it shows the ended run that began at `startedAt`.
  DeploymentRecord* endedRunLocked(const std::string& id, const Time& startedAt) REQUIRES(mu);
  // updateRecord's change of a record in progress and its guards. True when
  // the record entered a new stage.
  bool applyRunChangeLocked(DeploymentRecord& record, const Transition& change) REQUIRES(mu);

  // ---- Constant after construction ----
  const std::string dataPath_;
  const std::string modelAPIKey_;
  const Clock& clock_;
  RunRegistry& runs_;
  const DeploymentEvents& events_;
  DeploymentFeed* const feed_;  // null: nobody watches

  // Held by a DeploymentStartLock across a whole start action, so two
  // requests cannot both pass the checks for the same pod.
  Mutex deploymentStartMu;

  // Guards the records. Shared for reads, exclusive for changes and while
  // the records are written out.
  SharedMutex mu;
  // Record id → record, for every user.
  std::map<std::string, DeploymentRecord> records GUARDED_BY(mu);
  // Set by freezeRecords.
  bool frozen_ GUARDED_BY(mu) = false;
  // The number of the last change.
  std::uint64_t changeNumber_ GUARDED_BY(mu) = 0;

  // Held over each write of the file, so writes land in the order of their
  // snapshots, and by an Edit for its whole life. Invariant: the file holds
  // the records as of change writtenNumber_.
  Mutex fileMu_ ACQUIRED_BEFORE(mu) ACQUIRED_AFTER(deploymentStartMu);
  std::uint64_t writtenNumber_ GUARDED_BY(fileMu_) = 0;
  std::optional<Clock::TimePoint> writtenAt_ GUARDED_BY(fileMu_);
  // The last write of the file failed: memory holds changes the file lacks.
  bool behind_ GUARDED_BY(fileMu_) = false;
  // Writes that failed (their errors) and a write that landed after them
  // (nullopt), in order, until they go to the events.
  std::vector<std::optional<Error>> writeNotes_ GUARDED_BY(fileMu_);
  // Mirrors behind_ for waitUntilBehind. Taken after fileMu_.
  Mutex behindMu_ ACQUIRED_AFTER(fileMu_);
  CondVar behindChanged_;
  bool behindSignal_ GUARDED_BY(behindMu_) = false;

  // Changes on their way to the feed, in their order.
  Mutex deliverMu_ ACQUIRED_BEFORE(outboxMu_);
  Mutex outboxMu_ ACQUIRED_AFTER(mu);
  std::vector<RecordChange> outbox_ GUARDED_BY(outboxMu_);
};

// Holds mu for writing, and the file, from construction to destruction. The records it
// shows are read-only and valid while it lasts; they change only through
// commit, commitAll and remove, each with its write of the file. No bridge
// call, callback or cancel function may run while an Edit lives: copy what
// they need, end the Edit, then call.
class SCOPED_CAPABILITY RecordStore::Edit {
 public:
  explicit Edit(RecordStore& store) ACQUIRE(store.fileMu_, store.mu);
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;
  // Publishes the records the edit changed, releases its locks, then hands the
  // changes to the feed and ends the runs of removed records (their cancel
  // functions are called).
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
  // Wall time of the store's clock.
  Time now() const { return store_.clock_.wallNow(); }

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

  RecordStore& store_;
  std::vector<Touched> touched_;            // published as the edit ends
  std::vector<Context::CancelFn> removed_;  // called after mu is released
};

class SCOPED_CAPABILITY RecordStore::DeploymentStartLock {
 public:
  explicit DeploymentStartLock(RecordStore& store) ACQUIRE(store.deploymentStartMu)
      : mu_(store.deploymentStartMu) {
    mu_.lock();
  }
  DeploymentStartLock(const DeploymentStartLock&) = delete;
  DeploymentStartLock& operator=(const DeploymentStartLock&) = delete;
  ~DeploymentStartLock() RELEASE() { mu_.unlock(); }

 private:
  Mutex& mu_;
};

}  // namespace nbx
