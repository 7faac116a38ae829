/*
 * Keeps the deployment records in a map guarded by mu and mirrors them to one file. applyChange
 * alters one record under mu and writes the file afterwards, while an Edit holds fileMu_ and mu
 * for its whole life and writes before it lets go. Both queue what watchers should see under mu
 * and hand it to the feed once mu is free. Code that needs both locks takes fileMu_ first, then
 * mu. changeNumber_ counts the changes, so a writer can tell whether a snapshot on disk already
 * holds its own.
 */
#include "nbx/records/record_store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "nbx/catalog/model.h"
#include "nbx/catalog/transfer_figures.h"
#include "nbx/records/record_file.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

// The change key: a visible change of any of these is logged.
std::string changeKey(const DeploymentRecord& r) {
  std::string key(statusWord(r.Status));
  for (const std::string* part : {&r.Stage, &r.Message, &r.Error}) {
    // The NUL keeps the parts apart: without it, stage "ab" with message "c" would give the same
    // key as "a" with "bc".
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

// Ticks of runs reach the file at most this often.
constexpr std::chrono::seconds kTickWriteInterval{1};

}  // namespace

RecordStore::RecordStore(std::string dataPath, std::string modelAPIKey, const Clock& clock,
                         RunRegistry& runs, const DeploymentEvents& events, DeploymentFeed* feed)
    : dataPath_(std::move(dataPath)),
      modelAPIKey_(std::move(modelAPIKey)),
      clock_(clock),
      runs_(runs),
      events_(events),
      feed_(feed) {}

// Loads the file before anyone can use the store, so a file that can't be read, parsed or brought
// up to date yields an error and no store. The feed is seeded before the store is handed out,
// ahead of any later change.
Result<std::unique_ptr<RecordStore>> RecordStore::open(std::string dataPath,
                                                       std::string modelAPIKey, const Clock& clock,
                                                       RunRegistry& runs,
                                                       const DeploymentEvents& events,
                                                       DeploymentFeed* feed) {
  std::unique_ptr<RecordStore> store(
      new RecordStore(std::move(dataPath), std::move(modelAPIKey), clock, runs, events, feed));
  if (Result<void> loaded = store->load(); !loaded) {
    return fail(std::move(loaded).error());
  }
  if (feed != nullptr) {
    std::vector<DeploymentRecord> loaded;
    ReaderLock lock(store->mu);
    for (const auto& [id, record] : store->records) {
      loaded.push_back(cloneDeploymentRecord(record));
    }
    feed->seed(loaded);
  }
  return store;
}

std::string RecordStore::dataDir() const {
  return std::filesystem::path(dataPath_).parent_path().string();
}

Result<void> RecordStore::load() {
  // A missing file means an empty store, but one that exists and can't be read is an error:
  // starting empty would let the next write replace it.
  const auto content = readFile(dataPath_);
  if (!content) {
    if (content.error().missing) {
      return {};
    }
    return fail(wrap(content.error().error, "read deployment records"));
  }
  Result<StoredRecords> stored = parseRecordFile(*content, modelAPIKey_);
  if (!stored) {
    return fail(wrap(std::move(stored).error(), "parse deployment records"));
  }
  MutexLock file(fileMu_);
  WriterLock lock(mu);
  for (PersistedDeploymentRecord& record : stored->records) {
    if (record.Status == DeploymentStatus::Succeeded) {
      forgetServiceVerdict().apply(record);  // no probe has asked its model since this start
    }
    records.insert_or_assign(record.ID, std::move(record));
  }
  if (stored->identityUpdated) {
    return flushLocked();
  }
  return {};
}

// ---- Publishing ----

void RecordStore::publishLocked(const std::string& id, std::string_view userID, LogMark before) {
  if (feed_ == nullptr) {
    return;
  }
  RecordChange change{.id = id, .userID = std::string(userID)};
  if (const auto found = records.find(id); found != records.end()) {
    DeploymentRecord& record = found->second;
    // The change carries its new lines only; the logs stay out of the copy.
    std::vector<DeploymentLog> logs = std::exchange(record.Logs, {});
    // Gives the lines back on every way out, also when the clone throws; otherwise the record
    // would lose its log.
    const ScopeExit giveBack([&] { record.Logs = std::move(logs); });
    change.userID = record.UserID;
    change.record = cloneDeploymentRecord(record);
    // Appending only ever moves the count up and keeps the newest lines; a
    // log that does not add up was replaced (a reused record starts anew).
    const std::uint64_t added =
        record.LogLinesAdded >= before.added ? record.LogLinesAdded - before.added : 0;
    // Example: 3 lines kept and 3 ever added before, 5 and 5 now. So 2 were added, 3 + 2 matches
    // the size, and the last 2 are sent. Had the count dropped to 1, the log would be marked as
    // replaced and sent whole.
    change.logsReplaced = record.LogLinesAdded < before.added ||
                          logs.size() != std::min<std::uint64_t>(before.kept + added, kMaxLogLines);
    const std::size_t sent =
        change.logsReplaced ? logs.size() : std::min<std::size_t>(added, logs.size());
    change.newLogs.assign(logs.end() - static_cast<std::ptrdiff_t>(sent), logs.end());
  }
  MutexLock lock(outboxMu_);
  outbox_.push_back(std::move(change));
}

void RecordStore::deliver() {
  if (feed_ == nullptr) {
    return;
  }
  // Encodes the events and wakes their watchers once the delivery lock is
  // released: the next deliverer does not wait for them.
  DeploymentFeed::Wakes wakes;
  // One deliverer at a time, so the feed gets the changes in the order mu
  // gave them; a change left by a deliverer that just finished is taken by
  // the next.
  MutexLock delivering(deliverMu_);
  std::vector<RecordChange> changes;
  {
    MutexLock lock(outboxMu_);
    changes.swap(outbox_);
  }
  for (RecordChange& change : changes) {
    feed_->publish(std::move(change), wakes);
  }
}

// ---- The file ----

void RecordStore::freezeRecords() {
  // From here on applyChange refuses changes and admitsHostWork says no. A change already under mu
  // finishes first. Edits do not consult the flag.
  WriterLock lock(mu);
  frozen_ = true;
}

Result<void> RecordStore::flush() { return writeOut(std::nullopt); }

bool RecordStore::rewriteIfBehind() {
  // True means the file is not behind, whether it never was or this call caught it up; false means
  // another try is needed.
  bool behind = false;
  {
    MutexLock lock(fileMu_);
    behind = behind_;
  }
  if (behind) {
    behind = !writeOut(std::nullopt);  // noted; the next try comes
  }
  return !behind;
}

// Needs fileMu_. Each failure queues a note, but a success queues one only when it ends a row of
// failures: failed, failed, written, written gives two failure notes and one recovery.
void RecordStore::noteWriteLocked(const Result<void>& written, std::uint64_t number) {
  const bool wasBehind = behind_;
  behind_ = !written;
  if (!written) {
    writeNotes_.emplace_back(written.error());
  } else {
    writtenNumber_ = std::max(writtenNumber_, number);
    writtenAt_ = clock_.now();
    if (wasBehind) {
      writeNotes_.emplace_back(std::nullopt);
    }
  }
  if (behind_ != wasBehind) {
    {
      MutexLock lock(behindMu_);
      behindSignal_ = behind_;
    }
    behindChanged_.notifyAll();
  }
}

// Takes the notes out under fileMu_ and reports them after releasing it, so event handlers do not
// run with the file locked. The caller must not hold fileMu_.
void RecordStore::emitWriteNotes() {
  std::vector<std::optional<Error>> notes;
  {
    MutexLock lock(fileMu_);
    notes = std::exchange(writeNotes_, {});
  }
  for (const std::optional<Error>& note : notes) {
    if (note) {
      events_.writeFailed(*note);
    } else {
      events_.writeRecovered();
    }
  }
}

// Blocks until a write has failed or `stop` fires; the stop gives false even if the file is behind
// as well. The signal stays set while the file is behind, so further calls return at once until a
// write succeeds.
bool RecordStore::waitUntilBehind(const Context& stop) {
  const Context::Registration wake = stop.onCancel([this] {
    { MutexLock lock(behindMu_); }  // a waiter between its check and its wait sees the stop
    behindChanged_.notifyAll();
  });
  MutexLock lock(behindMu_);
  behindChanged_.wait(behindMu_, [&]() REQUIRES(behindMu_) { return behindSignal_ || stop.done(); });
  return !stop.done();
}

namespace {

// The records, oldest start first, as the record file holds them, written to
// `out` a piece at a time: whole, the text would take about as much memory
// again as the records it holds.
void writeRecords(FileWriter& out, std::map<std::string, DeploymentRecord>& records) {
  std::vector<DeploymentRecord*> ordered;
  ordered.reserve(records.size());
  for (auto& [id, record] : records) {
    ordered.push_back(&record);
  }
  // Records with equal starts keep the map's id order, so they do not trade places between writes.
  std::ranges::stable_sort(ordered, {}, &DeploymentRecord::StartedAt);
  json::Writer w(2, [&out](std::string_view piece) { out.write(piece); });
  writeRecordFile(w, ordered);
  w.finish();
  out.write("\n");
}

// A temporary file beside the record file, ready for its text.
Result<AtomicFileWriter> createTempFile(const std::string& dataPath) {
  const std::filesystem::path target(dataPath);
  // The temporary file lies in the record file's own directory, since a file can be swapped in
  // atomically only within one file system. A bare file name has no parent path, hence ".".
  Result<AtomicFileWriter> file = AtomicFileWriter::create(
      target.has_parent_path() ? target.parent_path().string() : std::string("."),
      target.filename().string() + ".tmp");
  if (file) {
    if (Result<void> mode = file->setMode(0600); !mode) {
      return fail(std::move(mode).error());
    }
  }
  return file;
}

// Syncs the written temporary file and puts it in the record file's place.
Result<void> commitTempFile(AtomicFileWriter& file, FileWriter& out, const std::string& dataPath) {
  // The order matters: buffered text goes to the file, the file to disk, and only then does it
  // take the record file's place. An error in the first two steps returns before the old file is
  // touched.
  if (Result<void> r = out.finish(); !r) {
    return r;
  }
  if (Result<void> r = file.sync(); !r) {
    return r;
  }
  return file.commit(std::filesystem::path(dataPath).filename().string());
}

}  // namespace

// Writes a snapshot unless one holding change `upTo` has landed already; without a number it
// writes regardless. fileMu_ is held throughout, so snapshots land in the order they were taken.
// mu is held only while the text is produced, so the records stay usable during the sync.
Result<void> RecordStore::writeOut(std::optional<std::uint64_t> upTo) {
  Result<void> written;
  {
    MutexLock file(fileMu_);
    // Example: the writers for changes 7 and 8 both wait for fileMu_, and the one for 8 goes
    // first. Its snapshot holds both, so the other finds 8 >= 7 and returns. While the file is
    // behind, this shortcut is not taken.
    if (upTo && writtenNumber_ >= *upTo && !behind_) {
      return {};  // a later snapshot has landed already
    }
    std::uint64_t number = 0;
    written = [&]() -> Result<void> {
      Result<AtomicFileWriter> temp = createTempFile(dataPath_);
      if (!temp) {
        return fail(std::move(temp).error());
      }
      FileWriter out(*temp);
      {
        // Exclusive: the writing borrows each record's log for a moment.
        WriterLock lock(mu);
        // Read under the same lock as the records, so the number matches what the snapshot holds.
        number = changeNumber_;
        writeRecords(out, records);
      }
      // The records may change while the snapshot lands.
      return commitTempFile(*temp, out, dataPath_);
    }();
    noteWriteLocked(written, number);
  }
  emitWriteNotes();
  return written;
}

// For callers that hold both fileMu_ and mu. The records stay locked until the outcome is known,
// so an Edit can undo its change before anyone reads it. Notes are only queued here; an Edit
// reports them after unlocking.
Result<void> RecordStore::flushLocked() {
  Result<void> written;
  if (Result<AtomicFileWriter> temp = createTempFile(dataPath_); !temp) {
    written = fail(std::move(temp).error());
  } else {
    FileWriter out(*temp);
    writeRecords(out, records);
    written = commitTempFile(*temp, out, dataPath_);
  }
  noteWriteLocked(written, changeNumber_);
  return written;
}

// ---- Changes outside an Edit ----

bool RecordStore::applyChange(const std::string& id,
                              const std::function<bool(DeploymentRecord&, Write&)>& change) {
  // `change` runs under mu and may decline by returning false; then nothing is numbered, published
  // or written. It must decline before touching the record, as nothing is rolled back. A result of
  // true means the change is in memory, even if the write fails.
  Write write = Write::Now;
  std::uint64_t number = 0;
  {
    WriterLock lock(mu);
    const auto found = records.find(id);
    if (frozen_ || found == records.end()) {
      return false;
    }
    const LogMark before = logMark(found->second);
    if (!change(found->second, write)) {
      return false;
    }
    number = ++changeNumber_;
    publishLocked(id, found->second.UserID, before);
  }
  deliver();
  if (write == Write::Coalesced) {
    MutexLock file(fileMu_);
    // With a successful write at 10.0 s, a tick at 10.4 s stays in memory and one at 11.0 s is
    // written. While the file is behind, ticks are not held back.
    if (!behind_ && writtenAt_ && clock_.now() - *writtenAt_ < kTickWriteInterval) {
      return true;  // the next write carries it
    }
  }
  writeOut(number).ignoreError();  // noted; the next write carries the change
  return true;
}

// Applies one step of a run. A record with a final status refuses it, and a run whose step was
// refused is cancelled unless the store is frozen. The stage event goes out after applyChange has
// released its locks.
bool RecordStore::updateRecord(const std::string& id, const Transition& change) {
  struct Entered {
    EventSubject subject;
    std::string stage;
    std::int64_t progress;
  };
  std::optional<Entered> entered;  // a stage on the way, for the process log
  const bool applied = applyChange(id, [&](DeploymentRecord& record, Write& write) REQUIRES(mu) {
    if (isFinalStatus(record.Status)) {
      return false;
    }
    const std::string keyBefore = changeKey(record);
    const std::uint64_t linesBefore = record.LogLinesAdded;
    if (applyRunChangeLocked(record, change) && isInProgress(record.Status)) {
      entered = Entered{subjectOf(record), record.Stage, record.Progress};
    }
    // A tick moves numbers only; a new status, stage, error or log line
    // must not wait for the next write.
    write = changeKey(record) == keyBefore && record.LogLinesAdded == linesBefore
                ? Write::Coalesced
                : Write::Now;
    return true;
  });
  if (entered) {
    events_.stage(entered->subject, entered->stage, entered->progress);
  }
  if (!applied) {
    // A run whose record was closed under it (a cancel whose write failed,
    // say) ends at once: its guards cancel what it started on the host. The
    // service's stop ends the runs itself.
    bool frozen = false;
    {
      ReaderLock lock(mu);
      frozen = frozen_;
    }
    if (const Context::CancelFn endRun = frozen ? Context::CancelFn() : runs_.cancelFunction(id)) {
      // Called with mu free, since the token's callbacks may come back to this store.
      endRun();
    }
  }
  return applied;
}

// Lets the change act freely, then repairs the record against the values saved before it, so a
// late report can't move the shown progress back. Returns whether the stage ended up different.
bool RecordStore::applyRunChangeLocked(DeploymentRecord& record, const Transition& change) {
  const std::int64_t progressBefore = std::clamp<std::int64_t>(record.Progress, 0, 100);
  const std::string stageBefore = record.Stage;
  const std::string messageBefore = record.Message;
  const std::int64_t phaseBefore = record.PhaseProgress;
  const TransferFigures transferBefore = record.Transfer;
  const std::string keyBefore = changeKey(record);

  change.apply(record);

  record.Progress = std::clamp<std::int64_t>(record.Progress, 0, 100);
  // Only a change that ends a run, or the interim "stopping" of a failed
  // start, may move the stage back.
  const bool mayMoveBack = isFinalStatus(record.Status) ||
                           record.Status == DeploymentStatus::Stopped ||
                           record.Stage == kStageStopping;
  // Stage, message and phase progress are put back together, so the message still fits the stage.
  // Status and error stay as the change set them.
  if (!mayMoveBack && deploymentStageRank(record.Stage) < deploymentStageRank(stageBefore)) {
    record.Stage = stageBefore;
    record.Message = messageBefore;
    record.PhaseProgress = phaseBefore;
  }
  // Overall progress does not fall, even across stages or at the run's end: 40 followed by a
  // report of 20 stays 40.
  record.Progress = std::max(record.Progress, progressBefore);
  const bool sameStage = record.Stage == stageBefore;
  // Phase progress is held only within a stage. After 100 in one stage, the next may start at 0.
  if (sameStage) {
    record.PhaseProgress = std::max(record.PhaseProgress, phaseBefore);
    if (record.Transfer.TotalBytes == 0) {
      // A step that knows no figures, such as a resumed run's first steps,
      // leaves the stage's own: the transfer goes on where it was.
      record.Transfer = transferBefore;
    } else if (record.Transfer.TotalBytes == transferBefore.TotalBytes) {
      // Byte counts are compared only for the same total: with 500 of 1000 stored, a report of 200
      // of 1000 keeps 500, while 200 of 800 is taken as it is.
      record.Transfer.CurrentBytes =
          std::max(record.Transfer.CurrentBytes, transferBefore.CurrentBytes);
    }
  }
  record.PhaseProgress = std::clamp<std::int64_t>(record.PhaseProgress, 0, 100);
  const Time now = clock_.wallNow();
  // Compared after the repairs above, so a late report that was fully undone is not noted as a
  // step.
  if (changeKey(record) != keyBefore) {
    noteStep(now).apply(record);
  }
  record.ElapsedSeconds = now.secondsSince(record.StartedAt);
  return record.Stage != stageBefore;
}

// Takes a line whatever the record's status, unlike updateRecord, and does not wait for the tick
// interval, as `write` keeps its default.
void RecordStore::appendRecordLog(const std::string& id, std::string_view text) {
  applyChange(id, [&](DeploymentRecord& record, Write&) {
    noteLine(text, clock_.wallNow()).apply(record);
    return true;
  });
}

DeploymentRecord* RecordStore::endedRunLocked(const std::string& id, const Time& startedAt) {
  const auto found = records.find(id);
  if (found == records.end() || found->second.StartedAt != startedAt ||
      isInProgress(found->second.Status)) {
    return nullptr;
  }
  return &found->second;
}

bool RecordStore::showsEndedRun(const std::string& id, const Time& startedAt) {
  WriterLock lock(mu);
  return endedRunLocked(id, startedAt) != nullptr;
}

void RecordStore::appendEndedRunLog(const std::string& id, const Time& startedAt,
                                    std::string_view text) {
  applyChange(id, [&](DeploymentRecord& record, Write&) REQUIRES(mu) {
    if (endedRunLocked(id, startedAt) != &record) {
      return false;
    }
    noteLine(text, clock_.wallNow()).apply(record);
    return true;
  });
}

void RecordStore::setPiAgentConfigReady(const std::string& id, std::string_view path) {
  applyChange(id, [&](DeploymentRecord& record, Write&) {
    notePiAgentConfigWritten(path).apply(record);
    return true;
  });
}

// Fills in modelReady on the given pods and brings the Accessible flag of the user's installed
// records in line with them. Flips are gathered under the shared lock and applied afterwards,
// since applyChange takes mu exclusively. A record whose pod is not listed keeps its flag.
std::vector<Device> RecordStore::showPods(std::string_view identity, std::vector<Device> list) {
  std::vector<std::pair<std::string, bool>> flips;  // record id → its pod's online state
  {
    ReaderLock lock(mu);
    for (Device& device : list) {
      device.modelReady = std::ranges::any_of(records, [&](const auto& entry) {
        return isInstalledOn(entry.second, device.serialNumber, identity);
      });
    }
    for (const auto& [id, record] : records) {
      if (record.UserID != identity ||
          !isOneOf(record.Status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped})) {
        continue;
      }
      const auto pod = std::ranges::find(list, record.SerialNumber, &Device::serialNumber);
      if (pod != list.end() && record.Accessible != pod->online) {
        flips.emplace_back(id, pod->online);
      }
    }
  }
  for (const std::pair<std::string, bool>& flip : flips) {
    applyChange(flip.first, [&](DeploymentRecord& record, Write&) {
      // Another call may have set the flag between the two locks; declining then saves a publish
      // and a write.
      if (record.Accessible == flip.second) {
        return false;
      }
      showAccessible(flip.second).apply(record);
      return true;
    });
  }
  return list;
}

// ---- Reads ----

bool RecordStore::admitsHostWork(const std::string& id) {
  // The answer holds only for the moment of the call, as mu is released on return. A record with
  // Release set is refused even while in progress.
  ReaderLock lock(mu);
  const auto found = records.find(id);
  return !frozen_ && found != records.end() && isInProgress(found->second.Status) &&
         !found->second.Release;
}

std::optional<DeploymentRecord> RecordStore::cloneRecord(const std::string& id) {
  ReaderLock lock(mu);
  const auto found = records.find(id);
  if (found == records.end()) {
    return std::nullopt;
  }
  return cloneDeploymentRecord(found->second);
}

// `wanted` runs under the shared lock, so it must not call back into the store. Test and clone see
// the same state of the record.
std::optional<DeploymentRecord> RecordStore::cloneStoredIf(
    const std::string& id, const std::function<bool(const DeploymentRecord&)>& wanted) {
  ReaderLock lock(mu);
  const auto found = records.find(id);
  if (found == records.end() || !wanted(found->second)) {
    return std::nullopt;
  }
  return cloneDeploymentRecord(found->second);
}

// Another user's record gives the same empty answer as an unknown id, so the caller can't tell
// that it exists.
std::optional<DeploymentRecord> RecordStore::cloneUserRecord(const std::string& id,
                                                             std::string_view userID) {
  ReaderLock lock(mu);
  const auto found = records.find(id);
  if (found == records.end() || found->second.UserID != userID) {
    return std::nullopt;
  }
  return cloneDeploymentRecord(found->second);
}

std::size_t RecordStore::recordCount() {
  ReaderLock lock(mu);
  return records.size();
}

std::vector<DeploymentRecord> RecordStore::cloneUserRecords(std::string_view userID) {
  std::vector<DeploymentRecord> clones;
  ReaderLock lock(mu);
  for (const auto& [id, record] : records) {
    if (record.UserID == userID) {
      clones.push_back(cloneDeploymentRecord(record));
    }
  }
  return clones;
}

// ---- Edit ----

RecordStore::Edit::Edit(RecordStore& store) : store_(store) {
  // Both locks are held until the destructor, so what an Edit has checked still holds when it
  // commits. Its thread must not call store methods that lock for themselves meanwhile, such as
  // cloneRecord or updateRecord.
  store_.fileMu_.lock();
  store_.mu.lock();
}

// Watchers are told here, once per record, after all commits. If an id was touched twice, its
// first entry counts: that mark predates both changes, so the lines added by either are sent.
RecordStore::Edit::~Edit() {
  store_.fileMu_.assertHeld();
  store_.mu.assertHeld();
  try {
    std::set<std::string_view> published;
    for (const Touched& touched : touched_) {
      if (published.insert(touched.id).second) {
        store_.publishLocked(touched.id, touched.userID, touched.before);
      }
    }
  } catch (...) {
    // Out of memory: the watchers miss these changes; the records keep them.
  }
  store_.mu.unlock();
  store_.fileMu_.unlock();
  // Both calls take locks of their own, emitWriteNotes fileMu_ among them, so they must follow the
  // unlocking.
  store_.deliver();
  store_.emitWriteNotes();
  // A removed record's run ends now; its cancel function fires a token whose
  // callbacks may reach this store, so mu must be free.
  for (const Context::CancelFn& endRun : removed_) {
    endRun();
  }
}

// Must run before the change: it saves the owner and log mark that a removed or altered record can
// no longer supply. A new record starts from empty ones.
void RecordStore::Edit::touch(const std::string& id, const DeploymentRecord* record) {
  touched_.push_back({.id = id,
                      .userID = record != nullptr ? record->UserID : std::string(),
                      .before = record != nullptr ? logMark(*record) : LogMark{}});
}

// The pointer must not be used after this Edit ends, nor after a remove() of the record, even a
// failed one, which puts back a new map entry.
const DeploymentRecord* RecordStore::Edit::userRecord(const std::string& id,
                                                      std::string_view userID) const {
  store_.mu.assertHeld();
  const auto found = store_.records.find(id);
  if (found == store_.records.end() || found->second.UserID != userID) {
    return nullptr;
  }
  return &found->second;
}

// Returns the first match in id order, not the newest.
const DeploymentRecord* RecordStore::Edit::findOnPod(
    std::string_view userID, std::string_view serial, std::string_view exceptID,
    const std::function<bool(DeploymentStatus)>& wanted) const {
  store_.mu.assertHeld();
  for (const auto& [id, record] : store_.records) {
    if (id != exceptID && record.UserID == userID && record.SerialNumber == serial &&
        wanted(record.Status)) {
      return &record;
    }
  }
  return nullptr;
}

const DeploymentRecord* RecordStore::Edit::inProgressOnPod(std::string_view userID,
                                                           std::string_view serial,
                                                           std::string_view exceptID) const {
  return findOnPod(userID, serial, exceptID, isInProgress);
}

const DeploymentRecord* RecordStore::Edit::serviceHolderOnPod(std::string_view userID,
                                                              std::string_view serial,
                                                              std::string_view exceptID) const {
  return findOnPod(userID, serial, exceptID, [](DeploymentStatus status) {
    return isInProgress(status) ||
           isOneOf(status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped});
  });
}

// Picks the user's latest succeeded or stopped record on the pod, by finish time, or by start time
// if it has none; on a tie the first in id order stays. Records that still have a run are passed
// over.
const DeploymentRecord* RecordStore::Edit::reusableRecord(std::string_view userID,
                                                          std::string_view serial) const {
  store_.mu.assertHeld();
  const DeploymentRecord* best = nullptr;
  Time bestTime;
  for (const auto& [id, record] : store_.records) {
    if (record.UserID != userID || record.SerialNumber != serial ||
        !isOneOf(record.Status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped}) ||
        store_.runs_.hasRun(id)) {
      continue;
    }
    const Time time = record.FinishedAt.isZero() ? record.StartedAt : record.FinishedAt;
    if (best == nullptr || time > bestTime) {
      best = &record;
      bestTime = time;
    }
  }
  return best;
}

std::vector<const DeploymentRecord*> RecordStore::Edit::inProgressRecords() const {
  return matching([](const DeploymentRecord& r) { return isInProgress(r.Status); });
}

std::vector<const DeploymentRecord*> RecordStore::Edit::matching(
    const std::function<bool(const DeploymentRecord&)>& wanted) const {
  store_.mu.assertHeld();
  std::vector<const DeploymentRecord*> found;
  for (const auto& [id, record] : store_.records) {
    if (wanted(record)) {
      found.push_back(&record);
    }
  }
  return found;
}

const DeploymentRecord* RecordStore::Edit::record(const std::string& id) const {
  store_.mu.assertHeld();
  const auto found = store_.records.find(id);
  return found == store_.records.end() ? nullptr : &found->second;
}

Context::CancelFn RecordStore::Edit::cancelFunction(const std::string& id) const {
  return store_.runs_.cancelFunction(id);
}

// Applies all changes in memory, then writes the file once for all of them. With Restore, a failed
// write puts every record back; otherwise the changes stay in memory and the file is behind until
// a later write succeeds.
Result<void> RecordStore::Edit::commitAll(const std::vector<Change>& changes,
                                          OnWriteFailure onFailure) {
  store_.mu.assertHeld();
  std::set<std::string_view> ids;
  for (const Change& change : changes) {
    // The whole batch is checked before anything is applied, so a refused one changes nothing. The
    // comparison catches both a create whose id exists and a change whose id doesn't; the set
    // catches an id listed twice.
    if (store_.records.contains(change.id) == change.create || !ids.insert(change.id).second) {
      return fail(change.create ? errorf("deployment id already in use")
                                : errorf("deployment {} not found or changed twice", change.id));
    }
  }
  std::vector<DeploymentRecord> before;
  for (const Change& change : changes) {
    if (!change.create) {
      DeploymentRecord& record = store_.records.at(change.id);
      touch(change.id, &record);
      if (onFailure == OnWriteFailure::Restore) {
        before.push_back(record);
      }
      change.transition.apply(record);
    } else {
      touch(change.id, nullptr);
      change.transition.apply(
          store_.records.try_emplace(change.id, DeploymentRecord{.ID = change.id}).first->second);
    }
  }
  ++store_.changeNumber_;
  store_.fileMu_.assertHeld();
  Result<void> written = store_.flushLocked();
  if (!written && onFailure == OnWriteFailure::Restore) {
    // Created records are erased and changed ones assigned back. Their touches stay, so the
    // destructor publishes the restored state.
    for (const Change& change : changes) {
      if (change.create) {
        store_.records.erase(change.id);
      }
    }
    for (DeploymentRecord& record : before) {
      // Copied first, since the record holding the id is moved from in the next statement.
      std::string id = record.ID;
      store_.records.insert_or_assign(std::move(id), std::move(record));
    }
  }
  return written;
}

Result<void> RecordStore::Edit::commit(const std::string& id, const Transition& change,
                                       OnWriteFailure onFailure) {
  return commitAll({{.id = id, .transition = change}}, onFailure);
}

// An unknown id counts as removed. The record leaves the map before the write, because flushLocked
// writes what the map holds, and is put back if the write fails.
Result<void> RecordStore::Edit::remove(const std::string& recordID) {
  store_.mu.assertHeld();
  const std::string id = recordID;  // the caller's may live in the record erased below
  const auto found = store_.records.find(id);
  if (found == store_.records.end()) {
    return {};
  }
  touch(id, &found->second);
  DeploymentRecord kept = std::move(found->second);
  store_.records.erase(found);
  ++store_.changeNumber_;
  store_.fileMu_.assertHeld();
  if (Result<void> written = store_.flushLocked(); !written) {
    store_.records.emplace(id, std::move(kept));
    return written;
  }
  // The run is taken only once the removal is on disk, so a failed removal leaves it going. The
  // destructor cancels it when the locks are free.
  if (Context::CancelFn endRun = store_.runs_.takeRun(id)) {
    removed_.push_back(std::move(endRun));
  }
  return {};
}

}  // namespace nbx
