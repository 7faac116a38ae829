/*
 * Keeps deployment records in memory under one shared mutex and mirrors them to a JSON file that
 * is written whole each time. A typical change locks `mu`, marks where the record's log stood,
 * applies a transition, writes through `flushLocked` and hands the result to the feed through
 * `publishLocked`; event calls and cancel functions wait until the lock is free. `updateRecord`
 * serves the runs and guards their figures, while an `Edit` lets an action check and change
 * several records under one hold. `beginRun` ties a cancel function to a record by a token, so an
 * old run cannot remove a newer one's registration.
 */
#include "nbx/records/deployment_state.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "nbx/catalog/model.h"
#include "nbx/records/record_file.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

// The change key: a visible change of any of these is logged.
std::string changeKey(const DeploymentRecord& r) {
  std::string key(statusWord(r.Status));
  for (const std::string* part : {&r.Stage, &r.Message, &r.Error}) {
    // The NUL keeps the parts apart: without it, stage "ab" with message "c" would give the same
    // key as stage "a" with message "bc", and that change would go unlogged.
    key += '\0';
    key += *part;
  }
  return key;
}

bool isInstalledOn(const DeploymentRecord& record, std::string_view serial,
                   std::string_view identity) {
  return record.SerialNumber == serial && record.UserID == identity &&
         isOneOf(record.Status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped});
}

}  // namespace

DeploymentState::DeploymentState(std::string dataPath, std::string modelAPIKey, const Clock& clock,
                                 const DeploymentEvents& events, DeploymentFeed* feed)
    : dataPath_(std::move(dataPath)),
      modelAPIKey_(std::move(modelAPIKey)),
      clock_(clock),
      events_(events),
      feed_(feed) {}

Result<std::unique_ptr<DeploymentState>> DeploymentState::open(std::string dataPath,
                                                               std::string modelAPIKey,
                                                               const Clock& clock,
                                                               const DeploymentEvents& events,
                                                               DeploymentFeed* feed) {
  std::unique_ptr<DeploymentState> state(
      new DeploymentState(std::move(dataPath), std::move(modelAPIKey), clock, events, feed));
  if (Result<void> loaded = state->load(); !loaded) {
    return fail(std::move(loaded).error());
  }
  // The feed is seeded before the state is handed out, so no change can reach it ahead of the
  // records loaded from the file.
  if (feed != nullptr) {
    std::vector<DeploymentRecord> loaded;
    ReaderLock lock(state->mu);
    for (const auto& [id, record] : state->records) {
      loaded.push_back(cloneDeploymentRecord(record));
    }
    feed->seed(loaded);
  }
  return state;
}

// When the record is gone, `change.record` stays unset and the caller's `userID` is the only sign
// of whose it was; otherwise the stored record's owner replaces it.
void DeploymentState::publishLocked(const std::string& id, std::string_view userID, LogMark before,
                                    DeploymentFeed::Wakes& wakes) {
  if (feed_ == nullptr) {
    return;
  }
  RecordChange change{.id = id, .userID = std::string(userID)};
  if (const auto found = records.find(id); found != records.end()) {
    DeploymentRecord& record = found->second;
    // The change carries its new lines only; the logs stay out of the copy.
    std::vector<DeploymentLog> logs = std::exchange(record.Logs, {});
    // Runs at the end of this block, after the lines below have read `logs`, and also when the
    // clone throws. Without it the stored record would lose its log.
    const ScopeExit giveBack([&] { record.Logs = std::move(logs); });
    change.userID = record.UserID;
    change.record = cloneDeploymentRecord(record);
    // Appending only ever moves the count up and keeps the newest lines; a
    // log that does not add up was replaced (a reused record starts anew).
    const std::uint64_t added =
        record.LogLinesAdded >= before.added ? record.LogLinesAdded - before.added : 0;
    // With 10 lines counted and kept before, and 12 counted and kept now, 2 were added and the
    // size matches 10 + 2, so the log only grew. A count that fell from 10 to 1 means another log
    // took its place.
    change.logsReplaced = record.LogLinesAdded < before.added ||
                          logs.size() != std::min<std::uint64_t>(before.kept + added, kMaxLogLines);
    // More lines may have been added than the log still keeps, so the number sent is capped at its
    // size; the subtraction below would otherwise start before the first line.
    const std::size_t sent =
        change.logsReplaced ? logs.size() : std::min<std::size_t>(added, logs.size());
    change.newLogs.assign(logs.end() - static_cast<std::ptrdiff_t>(sent), logs.end());
  }
  feed_->publish(std::move(change), wakes);
}

std::string DeploymentState::dataDir() const {
  // A path with no folder part, such as "records.json", gives an empty string.
  return std::filesystem::path(dataPath_).parent_path().string();
}

Result<void> DeploymentState::load() {
  const auto content = readFile(dataPath_);
  if (!content) {
    // Only a missing file counts as an empty store. Any other read error makes `open` fail, so no
    // state exists whose next write would replace the unread file with an empty one.
    if (content.error().missing) {
      return {};
    }
    return fail(wrap(content.error().error, "read deployment records"));
  }
  Result<StoredRecords> stored = parseRecordFile(*content, modelAPIKey_);
  if (!stored) {
    return fail(wrap(std::move(stored).error(), "parse deployment records"));
  }
  WriterLock lock(mu);
  for (PersistedDeploymentRecord& record : stored->records) {
    if (record.Status == DeploymentStatus::Succeeded) {
      forgetServiceVerdict().apply(record);  // no probe has asked its model since this start
    }
    // If the file lists an id twice, the later entry wins.
    records.insert_or_assign(record.ID, std::move(record));
  }
  // Unlike the writes after a change, a failure here is returned and makes `open` fail. Forgetting
  // verdicts above does not cause a write by itself; it reaches the file with the next one.
  if (stored->identityUpdated) {
    return flushLocked();
  }
  return {};
}

// Takes effect through checks in `updateRecord`, `appendRecordLog`, `appendEndedRunLog`,
// `setPiAgentConfigReady` and `admitsHostWork`. `Edit`, `rememberDeviceList` and `flush` do not
// look at the flag and still write.
void DeploymentState::freezeRecords() {
  WriterLock lock(mu);
  frozen_ = true;
}

Result<void> DeploymentState::flush() {
  WriterLock lock(mu);
  return flushLocked();
}

bool DeploymentState::rewriteIfBehind() {
  std::vector<std::optional<Error>> notes;
  bool behind = false;
  {
    WriterLock lock(mu);
    if (behind_) {
      flushLocked().ignoreError();  // noted below; the next try comes
    }
    behind = behind_;
    // These notes may include failures left by methods that write but emit nothing themselves,
    // such as `appendRecordLog`. Only this method, `updateRecord` and the end of an `Edit` hand
    // notes to the events.
    notes = takeWriteNotesLocked();
  }
  emitWriteNotes(std::move(notes));
  return !behind;
}

void DeploymentState::emitWriteNotes(std::vector<std::optional<Error>> notes) const {
  for (const std::optional<Error>& note : notes) {
    if (note) {
      events_.writeFailed(*note);
    } else {
      events_.writeRecovered();
    }
  }
}

// Every write of the file goes through here, which keeps `behind_` true to the last outcome. Two
// failures and then a success leave three notes (error, error, nullopt) but signal waiters only
// twice, at the first failure and at the success.
Result<void> DeploymentState::flushLocked() {
  Result<void> written = writeFileLocked();
  const bool wasBehind = behind_;
  behind_ = !written;
  if (!written) {
    writeNotes_.emplace_back(written.error());
  } else if (wasBehind) {
    writeNotes_.emplace_back(std::nullopt);
  }
  if (behind_ != wasBehind) {
    {
      // `behindMu_` is taken while `mu` is held, so code holding `behindMu_` must never ask for
      // `mu`; `waitUntilBehind` keeps to that by reading only the mirror.
      MutexLock lock(behindMu_);
      behindSignal_ = behind_;
    }
    behindChanged_.notifyAll();
  }
  return written;
}

bool DeploymentState::waitUntilBehind(const Context& stop) {
  // Registered before the lock below is taken, and so destroyed after that lock is released. The
  // callback locks `behindMu_` itself, so it must not be run or waited for while this thread holds
  // it.
  const Context::Registration wake = stop.onCancel([this] {
    { MutexLock lock(behindMu_); }  // a waiter between its check and its wait sees the stop
    behindChanged_.notifyAll();
  });
  MutexLock lock(behindMu_);
  behindChanged_.wait(behindMu_, [&]() REQUIRES(behindMu_) { return behindSignal_ || stop.done(); });
  // When the file is behind and `stop` has also ended, the stop wins and the answer is false.
  return !stop.done();
}

Result<void> DeploymentState::writeFileLocked() {
  std::vector<DeploymentRecord*> ordered;
  ordered.reserve(records.size());
  for (auto& [id, record] : records) {
    ordered.push_back(&record);
  }
  // The pointers come out of the map in id order and the sort is stable, so records with equal
  // start times stay in id order and the same records give the same sequence in the file.
  std::ranges::stable_sort(ordered, {}, &DeploymentRecord::StartedAt);
  const std::string tempName = std::filesystem::path(dataPath_).filename().string() + ".tmp";
  return writeFileAtomically(
      dataPath_, tempName,
      [&](FileWriter& out) -> Result<void> {
        // The text goes to the file as it is made, a piece at a time: whole,
        // it would take about as much memory again as the records it holds.
        json::Writer w(2, [&out](std::string_view piece) { out.write(piece); });
        writeRecordFile(w, ordered);
        w.finish();
        out.write("\n");
        return {};
      },
      0600);
}

// Works in two halves: under `mu` it changes the record and collects what has to be told; after
// the lock it emits the write notes, then the stage event, then calls the cancel function. True
// means the change was applied in memory, even if the write failed. The branch that ends a run is
// also reached when the record is missing but a cancel function is still registered under its id.
bool DeploymentState::updateRecord(const std::string& id, const Transition& change) {
  Context::CancelFn endRun;
  struct Entered {
    EventSubject subject;
    std::string stage;
    std::int64_t progress;
  };
  std::optional<Entered> entered;  // a stage on the way, for the process log
  bool applied = false;
  // Declared outside the locked block so that it is destroyed after `mu` is released, as
  // `publishLocked` requires.
  DeploymentFeed::Wakes wakes;
  std::vector<std::optional<Error>> notes;
  {
    WriterLock lock(mu);
    if (frozen_) {
      return false;  // the service's stop ends the runs itself
    }
    const auto found = records.find(id);
    if (found != records.end() && !isFinalStatus(found->second.Status)) {
      DeploymentRecord& record = found->second;
      applied = true;
      const LogMark before = logMark(record);
      // The left side makes the change, so the status is tested as it stands afterwards: a change
      // that moves the stage and also ends the run raises no stage event.
      if (applyRunChangeLocked(record, change) && isInProgress(record.Status)) {
        entered = Entered{subjectOf(record), record.Stage, record.Progress};
      }
      publishLocked(id, record.UserID, before, wakes);
    } else if (const auto run = cancelFuncs.find(id); run != cancelFuncs.end()) {
      // A run whose record was closed under it (a cancel whose write failed,
      // say) ends at once: its guards cancel what it started on the host.
      endRun = run->second;
    }
    notes = takeWriteNotesLocked();
  }
  emitWriteNotes(std::move(notes));
  if (entered) {
    events_.stage(entered->subject, entered->stage, entered->progress);
  }
  if (endRun) {
    endRun();
  }
  return applied;
}

// Lets the transition write freely, then repairs what went back. Suppose a record at progress 40
// gets a change to a lower-ranked stage with progress 30: stage, message and phase progress return
// to their old values and progress goes back up to 40. Status and error are not restored, so these
// always follow the transition.
bool DeploymentState::applyRunChangeLocked(DeploymentRecord& record, const Transition& change) {
  const std::int64_t progressBefore = std::clamp<std::int64_t>(record.Progress, 0, 100);
  const std::string stageBefore = record.Stage;
  const std::string messageBefore = record.Message;
  const std::int64_t phaseBefore = record.PhaseProgress;
  const std::int64_t currentBytesBefore = record.Transfer.CurrentBytes;
  const std::int64_t totalBytesBefore = record.Transfer.TotalBytes;
  const std::string keyBefore = changeKey(record);

  change.apply(record);

  // Both sides of the later `max` are clamped to 0..100, so its result is in range too: a new
  // value of 120 counts as 100, and -5 counts as 0 and then loses to the old value.
  record.Progress = std::clamp<std::int64_t>(record.Progress, 0, 100);
  // Only a change that ends a run, or the interim "stopping" of a failed
  // start, may move the stage back.
  const bool mayMoveBack = isFinalStatus(record.Status) ||
                           record.Status == DeploymentStatus::Stopped ||
                           record.Stage == kStageStopping;
  // Only a strictly lower rank is refused; a different stage of equal rank is accepted.
  if (!mayMoveBack && deploymentStageRank(record.Stage) < deploymentStageRank(stageBefore)) {
    record.Stage = stageBefore;
    record.Message = messageBefore;
    record.PhaseProgress = phaseBefore;
  }
  // This holds even where the stage may move back, so a failing or stopping run keeps the progress
  // it had reached.
  record.Progress = std::max(record.Progress, progressBefore);
  // Compared after the guard above, so a refused stage counts as the same stage. Entering a new
  // stage skips the checks below, which lets phase progress start again from a lower figure.
  const bool sameStage = record.Stage == stageBefore;
  if (sameStage) {
    record.PhaseProgress = std::max(record.PhaseProgress, phaseBefore);
    // An equal total is taken to mean the same transfer. With 600 of 1000 bytes stored, a report
    // of 500 of 1000 stays at 600, while 100 of 2000 is kept as it comes.
    if (record.Transfer.TotalBytes > 0 && record.Transfer.TotalBytes == totalBytesBefore) {
      record.Transfer.CurrentBytes = std::max(record.Transfer.CurrentBytes, currentBytesBefore);
    }
  }
  record.PhaseProgress = std::clamp<std::int64_t>(record.PhaseProgress, 0, 100);
  const Time now = clock_.wallNow();
  // The key is compared after the guards, so a late change that was fully undone logs nothing, and
  // neither does one that moves only progress or byte counts.
  if (changeKey(record) != keyBefore) {
    noteStep(now).apply(record);
  }
  record.ElapsedSeconds = now.secondsSince(record.StartedAt);
  flushLocked().ignoreError();  // the next write carries the change
  return record.Stage != stageBefore;
}

void DeploymentState::appendRecordLog(const std::string& id, std::string_view text) {
  // Declared before the lock, so it is destroyed after it and the wakes go out with `mu` free. The
  // other methods that publish under a lock of their own rely on the same order; swapping the two
  // lines would break it.
  DeploymentFeed::Wakes wakes;
  WriterLock lock(mu);
  const auto found = records.find(id);
  if (frozen_ || found == records.end()) {
    return;
  }
  // The mark has to be taken before the line is added, since `publishLocked` works out the new
  // lines from the difference.
  const LogMark before = logMark(found->second);
  noteLine(text, clock_.wallNow()).apply(found->second);
  flushLocked().ignoreError();  // the next write carries the line
  publishLocked(id, found->second.UserID, before, wakes);
}

// The start time tells one run of a record from another: once the record holds a different one,
// this gives null even if the later run has ended as well. The pointer leads into the map and is
// good only while `mu` is held.
DeploymentRecord* DeploymentState::endedRunLocked(const std::string& id, const Time& startedAt) {
  const auto found = records.find(id);
  if (found == records.end() || found->second.StartedAt != startedAt ||
      isInProgress(found->second.Status)) {
    return nullptr;
  }
  return &found->second;
}

bool DeploymentState::showsEndedRun(const std::string& id, const Time& startedAt) {
  // An exclusive lock for a plain question, because `endedRunLocked` hands out a changeable record
  // and requires `mu` held for writing.
  WriterLock lock(mu);
  return endedRunLocked(id, startedAt) != nullptr;
}

void DeploymentState::appendEndedRunLog(const std::string& id, const Time& startedAt,
                                        std::string_view text) {
  DeploymentFeed::Wakes wakes;
  WriterLock lock(mu);
  DeploymentRecord* record = endedRunLocked(id, startedAt);
  if (frozen_ || record == nullptr) {
    return;
  }
  const LogMark before = logMark(*record);
  noteLine(text, clock_.wallNow()).apply(*record);
  flushLocked().ignoreError();  // the next write carries the line
  publishLocked(id, record->UserID, before, wakes);
}

// The answer describes the moment of the call only; `mu` is free again on return, so the record
// may leave its in-progress status right after.
bool DeploymentState::admitsHostWork(const std::string& id) {
  ReaderLock lock(mu);
  const auto found = records.find(id);
  return !frozen_ && found != records.end() && isInProgress(found->second.Status) &&
         !found->second.Release;
}

std::optional<DeploymentRecord> DeploymentState::cloneRecord(const std::string& id) {
  ReaderLock lock(mu);
  const auto found = records.find(id);
  if (found == records.end()) {
    return std::nullopt;
  }
  return cloneDeploymentRecord(found->second);
}

std::optional<DeploymentRecord> DeploymentState::cloneUserRecord(const std::string& id,
                                                                 std::string_view userID) {
  ReaderLock lock(mu);
  const auto found = records.find(id);
  if (found == records.end() || found->second.UserID != userID) {
    return std::nullopt;
  }
  return cloneDeploymentRecord(found->second);
}

void DeploymentState::setPiAgentConfigReady(const std::string& id, std::string_view path) {
  DeploymentFeed::Wakes wakes;
  WriterLock lock(mu);
  const auto found = records.find(id);
  if (frozen_ || found == records.end()) {
    return;
  }
  const LogMark before = logMark(found->second);
  notePiAgentConfigWritten(path).apply(found->second);
  flushLocked().ignoreError();  // the next write carries the flags
  publishLocked(id, found->second.UserID, before, wakes);
}

std::optional<Device> DeploymentState::findDevice(std::string_view serial,
                                                  std::string_view identity) {
  ReaderLock lock(mu);
  // The map's comparator is `std::less<>`, so the lookup takes the string_view without building a
  // string.
  const auto cached = devices.find(identity);
  if (cached == devices.end()) {
    return std::nullopt;
  }
  for (const Device& device : cached->second) {
    if (device.serialNumber == serial) {
      return device;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<Device>> DeploymentState::cachedDevices(std::string_view identity) {
  ReaderLock lock(mu);
  const auto cached = devices.find(identity);
  if (cached == devices.end()) {
    return std::nullopt;
  }
  return cached->second;
}

void DeploymentState::cacheDevices(std::string_view identity, std::vector<Device> list) {
  WriterLock lock(mu);
  devices.insert_or_assign(std::string(identity), std::move(list));
}

// Information flows both ways: records decide each pod's `modelReady`, then each pod's online
// state decides the records' `Accessible`. A record whose pod is not in `list` keeps its old flag.
std::vector<Device> DeploymentState::rememberDeviceList(std::string_view identity,
                                                        std::vector<Device> list) {
  DeploymentFeed::Wakes wakes;
  WriterLock lock(mu);
  for (Device& device : list) {
    device.modelReady = std::ranges::any_of(records, [&](const auto& entry) {
      return isInstalledOn(entry.second, device.serialNumber, identity);
    });
  }
  for (auto& [id, record] : records) {
    if (record.UserID != identity ||
        !isOneOf(record.Status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped})) {
      continue;
    }
    for (const Device& device : list) {
      if (device.serialNumber == record.SerialNumber) {
        if (record.Accessible != device.online) {
          showAccessible(device.online).apply(record);
          // The mark is taken after the change here, so the feed gets the record with no new log
          // lines. Records whose flag already matches are not published.
          publishLocked(id, record.UserID, logMark(record), wakes);
        }
        break;
      }
    }
  }
  devices.insert_or_assign(std::string(identity), list);
  flushLocked().ignoreError();  // the next write carries the flags
  return list;
}

std::optional<DeploymentState::StartedRun> DeploymentState::beginRun(
    const std::string& id, const std::function<bool(const DeploymentRecord&)>& admits,
    Context::CancelFn cancel) {
  // The run's function goes in; the one it replaces comes out here and goes
  // after the lock, since its token's state may end with it.
  Context::CancelFn previous = cancel;
  std::uint64_t token = 0;
  std::optional<DeploymentRecord> copy;
  {
    WriterLock lock(mu);
    const auto found = records.find(id);
    if (found == records.end() || !admits(found->second)) {
      return std::nullopt;
    }
    // Cloned before anything is registered, so a clone that throws leaves no registration behind.
    copy = cloneDeploymentRecord(found->second);
    token = ++lastRunToken_;
    // After the swap the map holds the new function and `previous` the old one, or an empty one if
    // the id had none. The old function is not called, so replacing a registration does not stop
    // the earlier run.
    std::swap(cancelFuncs[id], previous);
    runTokens.insert_or_assign(id, token);
  }
  return StartedRun{*std::move(copy), RunRegistration(this, id, token, std::move(cancel))};
}

void DeploymentState::unregisterRun(const std::string& id, std::uint64_t token) {
  Context::CancelFn removed;  // destroyed after the lock, like a replaced one
  WriterLock lock(mu);
  const auto found = runTokens.find(id);
  // If run 1 was replaced by run 2, the stored token is 2 when run 1 ends, so nothing is removed
  // and run 2 can still be cancelled.
  if (found != runTokens.end() && found->second == token) {
    runTokens.erase(found);
    // A delete takes the record's cancel function away before its run ends.
    if (const auto cancel = cancelFuncs.find(id); cancel != cancelFuncs.end()) {
      removed = std::move(cancel->second);
      cancelFuncs.erase(cancel);
    }
  }
}

// Leaves the registrations in place; each run removes its own when its `RunRegistration` is
// destroyed.
void DeploymentState::cancelAllRuns() {
  std::vector<Context::CancelFn> cancels;
  {
    ReaderLock lock(mu);
    for (const auto& [id, cancel] : cancelFuncs) {
      cancels.push_back(cancel);
    }
  }
  // A cancel function fires a token whose callbacks may reach this state.
  for (const Context::CancelFn& cancel : cancels) {
    cancel();
  }
}

DeploymentState::RunRegistration::RunRegistration(RunRegistration&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      id_(std::move(other.id_)),
      token_(other.token_),
      cancel_(std::move(other.cancel_)) {}

// Fires the token on a normal end too, not just on a cancel. `unregisterRun` locks `mu`, so a
// registration must not be destroyed on a thread that holds an `Edit`.
DeploymentState::RunRegistration::~RunRegistration() {
  if (state_ != nullptr) {
    cancel_();
    state_->unregisterRun(id_, token_);
  }
}

std::size_t DeploymentState::recordCount() {
  ReaderLock lock(mu);
  return records.size();
}

std::vector<DeploymentRecord> DeploymentState::cloneUserRecords(std::string_view userID) {
  std::vector<DeploymentRecord> clones;
  ReaderLock lock(mu);
  for (const auto& [id, record] : records) {
    if (record.UserID == userID) {
      clones.push_back(cloneDeploymentRecord(record));
    }
  }
  return clones;
}

DeploymentState::Edit::Edit(DeploymentState& state) : state_(state) { state_.mu.lock(); }

DeploymentState::Edit::~Edit() {
  state_.mu.assertHeld();
  // An exception leaving a destructor ends the program, so it is caught here and the unlock below
  // is still reached.
  try {
    std::set<std::string_view> published;
    for (const Touched& touched : touched_) {
      // Only the first entry of an id counts, as it holds the oldest mark. A record changed twice,
      // with marks at 5 and 6 lines and 7 at the end, is published once with 2 new lines.
      if (published.insert(touched.id).second) {
        state_.publishLocked(touched.id, touched.userID, touched.before, wakes_);
      }
    }
  } catch (...) {
    // Out of memory: the watchers miss these changes; the records keep them.
  }
  writeNotes_ = state_.takeWriteNotesLocked();
  state_.mu.unlock();
  state_.emitWriteNotes(std::move(writeNotes_));
  // A removed record's run ends now; its cancel function fires a token whose
  // callbacks may reach this state, so mu must be free.
  for (const Context::CancelFn& endRun : removed_) {
    endRun();
  }
}

// Must run before the change or removal, while the old log and owner can still be read. A record
// about to be created gets a zero mark, so all its lines go out as new, and its owner is read from
// the stored record when it is published.
void DeploymentState::Edit::touch(const std::string& id, const DeploymentRecord* record) {
  touched_.push_back({.id = id,
                      .userID = record != nullptr ? record->UserID : std::string(),
                      .before = record != nullptr ? logMark(*record) : LogMark{}});
}

const DeploymentRecord* DeploymentState::Edit::userRecord(const std::string& id,
                                                          std::string_view userID) const {
  state_.mu.assertHeld();
  const auto found = state_.records.find(id);
  if (found == state_.records.end() || found->second.UserID != userID) {
    return nullptr;
  }
  return &found->second;
}

const DeploymentRecord* DeploymentState::Edit::findOnPod(
    std::string_view userID, std::string_view serial, std::string_view exceptID,
    const std::function<bool(DeploymentStatus)>& wanted) const {
  state_.mu.assertHeld();
  // The map is walked in id order, so when several records fit, the one with the smallest id is
  // returned.
  for (const auto& [id, record] : state_.records) {
    if (id != exceptID && record.UserID == userID && record.SerialNumber == serial &&
        wanted(record.Status)) {
      return &record;
    }
  }
  return nullptr;
}

const DeploymentRecord* DeploymentState::Edit::inProgressOnPod(std::string_view userID,
                                                               std::string_view serial,
                                                               std::string_view exceptID) const {
  return findOnPod(userID, serial, exceptID, isInProgress);
}

const DeploymentRecord* DeploymentState::Edit::serviceHolderOnPod(std::string_view userID,
                                                                  std::string_view serial,
                                                                  std::string_view exceptID) const {
  return findOnPod(userID, serial, exceptID, [](DeploymentStatus status) {
    return isInProgress(status) ||
           isOneOf(status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped});
  });
}

const DeploymentRecord* DeploymentState::Edit::reusableRecord(std::string_view userID,
                                                              std::string_view serial) const {
  state_.mu.assertHeld();
  const DeploymentRecord* best = nullptr;
  Time bestTime;
  for (const auto& [id, record] : state_.records) {
    // A registration lasts until its run object is destroyed, which can be after the status has
    // changed, so a record that looks finished is passed over while its run is still winding down.
    if (record.UserID != userID || record.SerialNumber != serial ||
        !isOneOf(record.Status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped}) ||
        state_.cancelFuncs.contains(id)) {
      continue;
    }
    // A record finished at 10:30 beats one that started at 10:20 and has no finish time.
    const Time time = record.FinishedAt.isZero() ? record.StartedAt : record.FinishedAt;
    if (best == nullptr || time > bestTime) {
      best = &record;
      bestTime = time;
    }
  }
  return best;
}

std::vector<const DeploymentRecord*> DeploymentState::Edit::inProgressRecords() const {
  return matching([](const DeploymentRecord& r) { return isInProgress(r.Status); });
}

// `wanted` runs while `mu` is held for writing, so it must not call a method of the state that
// locks it.
std::vector<const DeploymentRecord*> DeploymentState::Edit::matching(
    const std::function<bool(const DeploymentRecord&)>& wanted) const {
  state_.mu.assertHeld();
  std::vector<const DeploymentRecord*> found;
  for (const auto& [id, record] : state_.records) {
    if (wanted(record)) {
      found.push_back(&record);
    }
  }
  return found;
}

const DeploymentRecord* DeploymentState::Edit::record(const std::string& id) const {
  state_.mu.assertHeld();
  const auto found = state_.records.find(id);
  return found == state_.records.end() ? nullptr : &found->second;
}

Context::CancelFn DeploymentState::Edit::cancelFunction(const std::string& id) const {
  state_.mu.assertHeld();
  const auto found = state_.cancelFuncs.find(id);
  return found == state_.cancelFuncs.end() ? Context::CancelFn() : found->second;
}

Result<void> DeploymentState::Edit::commitAll(const std::vector<Change>& changes,
                                              OnWriteFailure onFailure) {
  state_.mu.assertHeld();
  std::set<std::string_view> ids;
  for (const Change& change : changes) {
    // The first test covers both cases: a record to create that exists, and a record to change
    // that does not. The whole list is checked before anything is applied, so a refusal leaves no
    // change half done.
    if (state_.records.contains(change.id) == change.create || !ids.insert(change.id).second) {
      return fail(change.create ? errorf("deployment id already in use")
                                : errorf("deployment {} not found or changed twice", change.id));
    }
  }
  std::vector<DeploymentRecord> before;
  for (const Change& change : changes) {
    if (!change.create) {
      DeploymentRecord& record = state_.records.at(change.id);
      touch(change.id, &record);
      if (onFailure == OnWriteFailure::Restore) {
        // A plain copy rather than `cloneDeploymentRecord`, whose texts are the public ones: what
        // goes back must be the record as stored.
        before.push_back(record);
      }
      change.transition.apply(record);
    } else {
      touch(change.id, nullptr);
      change.transition.apply(
          state_.records.try_emplace(change.id, DeploymentRecord{.ID = change.id}).first->second);
    }
  }
  Result<void> written = state_.flushLocked();
  // After a restore the file still counts as behind, so `rewriteIfBehind` writes it again. Changed
  // records are assigned in place, so pointers to them stay valid; those to new records do not.
  if (!written && onFailure == OnWriteFailure::Restore) {
    for (const Change& change : changes) {
      if (change.create) {
        state_.records.erase(change.id);
      }
    }
    for (DeploymentRecord& record : before) {
      // The id is copied out first because the same call moves the record that holds it.
      std::string id = record.ID;
      state_.records.insert_or_assign(std::move(id), std::move(record));
    }
  }
  return written;
}

Result<void> DeploymentState::Edit::commit(const std::string& id, const Transition& change,
                                           OnWriteFailure onFailure) {
  return commitAll({{.id = id, .transition = change}}, onFailure);
}

Result<void> DeploymentState::Edit::remove(const std::string& recordID) {
  state_.mu.assertHeld();
  const std::string id = recordID;  // the caller's may live in the record erased below
  const auto found = state_.records.find(id);
  if (found == state_.records.end()) {
    // Removing a missing record succeeds without a write.
    return {};
  }
  touch(id, &found->second);
  // The record has to leave the map before the write, since the file is made from what the map
  // holds; the copy kept here goes back if that write fails.
  DeploymentRecord kept = std::move(found->second);
  state_.records.erase(found);
  if (Result<void> written = state_.flushLocked(); !written) {
    state_.records.emplace(id, std::move(kept));
    return written;
  }
  // Reached only once the removal is on disk, so a failed write leaves the run going. The run's
  // token stays in `runTokens` until the run unregisters itself.
  if (const auto cancel = state_.cancelFuncs.find(id); cancel != state_.cancelFuncs.end()) {
    removed_.push_back(std::move(cancel->second));
    state_.cancelFuncs.erase(cancel);
  }
  return {};
}

}  // namespace nbx
