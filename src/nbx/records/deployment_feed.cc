#include "nbx/records/deployment_feed.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/json.h"
#include "nbx/records/deployment_status.h"

namespace nbx {

namespace {

// A record event's data: the record without its logs, and the lines added
// since its previous event.
struct RecordEventBody : DeploymentRecord {
  std::vector<DeploymentLog> newLogs;

  static constexpr auto jsonFields() {
    return std::tuple_cat(
        DeploymentRecord::jsonFields(),
        std::tuple{json::field("newLogs", &RecordEventBody::newLogs, json::Emit::EmptyList)});
  }
};

struct DeletedEventBody {
  std::string id;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &DeletedEventBody::id)};
  }
};

std::string frame(std::string_view kind, std::string_view id, std::string_view data) {
  std::string out;
  out.reserve(kind.size() + id.size() + data.size() + 20);
  out.append("event: ").append(kind).append("\nid: ").append(id);
  out.append("\ndata: ").append(data).append("\n\n");
  return out;
}

std::string recordData(const DeploymentRecord& record, std::vector<DeploymentLog> newLogs) {
  RecordEventBody body;
  static_cast<DeploymentRecord&>(body) = record;
  body.newLogs = std::move(newLogs);
  return json::encode(body);
}

// `logs` with `added` after them, the newest kMaxLogLines kept.
void appendLines(std::vector<DeploymentLog>& logs, const std::vector<DeploymentLog>& added) {
  logs.insert(logs.end(), added.begin(), added.end());
  if (logs.size() > kMaxLogLines) {
    logs.erase(logs.begin(), logs.end() - static_cast<std::ptrdiff_t>(kMaxLogLines));
  }
}

// The number of an event id "<start-up id>-<n>" of this start-up.
std::optional<std::uint64_t> eventNumber(std::string_view id, std::string_view startupID) {
  const std::size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || id.substr(0, dash) != startupID) {
    return std::nullopt;
  }
  const std::string_view digits = id.substr(dash + 1);
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

DeploymentFeed::DeploymentFeed(const Clock& clock, std::string startupID, FeedLimits limits)
    : clock_(clock), startupID_(std::move(startupID)), limits_(limits) {}

void DeploymentFeed::seed(const std::vector<DeploymentRecord>& records) {
  MutexLock lock(mu_);
  for (const DeploymentRecord& record : records) {
    entries_.insert_or_assign(record.ID, Entry{.userID = record.UserID, .shown = record});
  }
}

void DeploymentFeed::publish(RecordChange change, Wakes& wakes) {
  MutexLock lock(mu_);
  const Clock::TimePoint now = clock_.now();
  auto found = entries_.find(change.id);
  if (!change.record) {
    if (found == entries_.end()) {
      return;  // a record that never showed, such as a create whose write failed
    }
    entries_.erase(found);
    sendLocked(Event{.recordID = change.id, .userID = change.userID}, wakes);
    sendDueLocked(now, wakes);
    return;
  }
  if (found == entries_.end()) {
    found = entries_.emplace(change.id, Entry{.userID = change.userID}).first;
  }
  Entry& entry = found->second;
  const bool final = isFinalStatus(change.record->Status);
  entry.pending = std::move(change.record);
  appendLines(entry.pendingLogs, change.newLogs);
  if (!entry.lastSent || final || now >= *entry.lastSent + limits_.mergeInterval) {
    sendPendingLocked(change.id, entry, now, wakes);
  } else {
    wakeBeforeLocked(*entry.lastSent + limits_.mergeInterval, wakes);
  }
  sendDueLocked(now, wakes);
}

void DeploymentFeed::wakeBeforeLocked(Clock::TimePoint due, Wakes& wakes) {
  for (auto& [number, watcher] : watchers_) {
    if (watcher.wake && watcher.wakeAt > due) {
      wakes.wakes_.push_back(std::exchange(watcher.wake, {}));
    }
  }
}

std::optional<Clock::TimePoint> DeploymentFeed::sendDueLocked(Clock::TimePoint now, Wakes& wakes) {
  std::optional<Clock::TimePoint> earliest;
  for (auto& [id, entry] : entries_) {
    if (!entry.pending) {
      continue;
    }
    const Clock::TimePoint due = *entry.lastSent + limits_.mergeInterval;
    if (now >= due) {
      sendPendingLocked(id, entry, now, wakes);
    } else if (!earliest || due < *earliest) {
      earliest = due;
    }
  }
  return earliest;
}

void DeploymentFeed::sendPendingLocked(const std::string& id, Entry& entry, Clock::TimePoint now,
                                       Wakes& wakes) {
  auto record = std::make_shared<const DeploymentRecord>(*std::move(entry.pending));
  entry.pending.reset();
  std::vector<DeploymentLog> newLogs = std::exchange(entry.pendingLogs, {});
  std::vector<DeploymentLog> logs = std::move(entry.shown.Logs);
  appendLines(logs, newLogs);
  entry.shown = *record;
  entry.shown.Logs = std::move(logs);
  entry.lastSent = now;
  sendLocked(Event{.recordID = id,
                   .userID = entry.userID,
                   .record = std::move(record),
                   .newLogs = std::move(newLogs)},
             wakes);
}

void DeploymentFeed::sendLocked(Event event, Wakes& wakes) {
  event.number = ++lastNumber_;
  const std::string id = eventID(event.number);
  event.frame = std::make_shared<const std::string>(
      event.record ? frame("record", id, recordData(*event.record, event.newLogs))
                   : frame("deleted", id, json::encode(DeletedEventBody{event.recordID})));
  for (auto& [number, watcher] : watchers_) {
    if (watcher.dropped || watcher.userID != event.userID ||
        (!watcher.recordID.empty() && watcher.recordID != event.recordID)) {
      continue;
    }
    watcher.queue.push_back(event.frame);
    watcher.queuedBytes += event.frame->size();
    if (watcher.queuedBytes > limits_.watcherQueueBytes) {
      // A client this far behind is not reading: it is let go, and may come
      // back for a snapshot.
      watcher.dropped = true;
      watcher.queue.clear();
      watcher.queuedBytes = 0;
    }
    if (watcher.wake) {
      wakes.wakes_.push_back(std::exchange(watcher.wake, {}));
    }
  }
  memoryBytes_ += event.frame->size();
  memory_.push_back(std::move(event));
  while (memory_.size() > limits_.memoryEvents || memoryBytes_ > limits_.memoryBytes) {
    memoryBytes_ -= memory_.front().frame->size();
    memory_.pop_front();
  }
}

std::string DeploymentFeed::eventID(std::uint64_t number) const {
  return startupID_ + "-" + std::to_string(number);
}

std::optional<std::string> DeploymentFeed::resumeLocked(std::string_view lastEventID,
                                                        const Watcher& watcher) {
  const std::optional<std::uint64_t> after = eventNumber(lastEventID, startupID_);
  if (!after || *after > lastNumber_ || (!memory_.empty() && memory_.front().number > *after + 1) ||
      (memory_.empty() && *after != lastNumber_)) {
    return std::nullopt;
  }
  // Per record, in the order of its latest event: that event's state with
  // every line added since `after`.
  struct Merged {
    const Event* latest = nullptr;
    std::vector<DeploymentLog> newLogs;
  };
  std::map<std::string_view, Merged> merged;
  for (const Event& event : memory_) {
    if (event.number <= *after || event.userID != watcher.userID ||
        (!watcher.recordID.empty() && event.recordID != watcher.recordID)) {
      continue;
    }
    Merged& record = merged[event.recordID];
    record.latest = &event;
    record.newLogs.insert(record.newLogs.end(), event.newLogs.begin(), event.newLogs.end());
  }
  std::vector<Merged*> ordered;
  for (auto& [id, record] : merged) {
    ordered.push_back(&record);
  }
  std::ranges::sort(ordered, {}, [](const Merged* m) { return m->latest->number; });
  std::string out;
  for (Merged* record : ordered) {
    const Event& latest = *record->latest;
    const std::string id = eventID(latest.number);
    out += latest.record ? frame("record", id, recordData(*latest.record, record->newLogs))
                         : frame("deleted", id, json::encode(DeletedEventBody{latest.recordID}));
  }
  return out;
}

std::string DeploymentFeed::snapshotLocked(const Watcher& watcher) {
  std::vector<DeploymentRecord> records;
  for (const auto& [id, entry] : entries_) {
    if (entry.userID == watcher.userID && (watcher.recordID.empty() || id == watcher.recordID)) {
      records.push_back(entry.shown);
    }
  }
  // Newest first, as the list shows them.
  std::ranges::stable_sort(records, std::ranges::greater(), &DeploymentRecord::StartedAt);
  return frame("snapshot", eventID(lastNumber_), json::encodeArray(records));
}

std::unique_ptr<DeploymentFeed::Watch> DeploymentFeed::watch(std::string userID,
                                                             std::string recordID,
                                                             std::string_view lastEventID) {
  Wakes wakes;  // the states due now go to the other watchers too
  MutexLock lock(mu_);
  sendDueLocked(clock_.now(), wakes);
  const std::uint64_t id = ++lastWatcher_;
  Watcher& watcher =
      watchers_.emplace(id, Watcher{.userID = std::move(userID), .recordID = std::move(recordID)})
          .first->second;
  std::optional<std::string> opening = resumeLocked(lastEventID, watcher);
  if (!opening) {
    opening = snapshotLocked(watcher);
  }
  return std::unique_ptr<Watch>(new Watch(*this, id, *std::move(opening)));
}

void DeploymentFeed::endWatch(std::uint64_t watcher) {
  Context::CancelFn wake;  // let go after the lock
  MutexLock lock(mu_);
  const auto found = watchers_.find(watcher);
  wake = std::move(found->second.wake);
  watchers_.erase(found);
}

DeploymentFeed::Watch::~Watch() { feed_.endWatch(id_); }

DeploymentFeed::Watch::Next DeploymentFeed::Watch::next(const Context& ctx, Clock::TimePoint until,
                                                        std::string& out) {
  for (;;) {
    std::optional<std::pair<Context, Context::CancelFn>> wait;
    Clock::TimePoint wakeAt;
    {
      Wakes wakes;  // states that came due go to the other watchers as well
      MutexLock lock(feed_.mu_);
      const Clock::TimePoint now = feed_.clock_.now();
      const std::optional<Clock::TimePoint> due = feed_.sendDueLocked(now, wakes);
      Watcher& watcher = feed_.watchers_.at(id_);
      if (watcher.dropped) {
        return Next::Ended;
      }
      if (!watcher.queue.empty()) {
        for (const std::shared_ptr<const std::string>& frame : watcher.queue) {
          out += *frame;
        }
        watcher.queue.clear();
        watcher.queuedBytes = 0;
        return Next::Frames;
      }
      if (ctx.done()) {
        return Next::Ended;
      }
      if (now >= until) {
        return Next::Idle;
      }
      wakeAt = due ? std::min(*due, until) : until;
      wait = ctx.withCancel();
      watcher.wake = wait->second;
      watcher.wakeAt = wakeAt;
    }
    // Ends at `wakeAt`, when a frame arrives, or when `ctx` ends.
    wait->first.sleepUntil(wakeAt).ignoreError();
    wait->second();
  }
}

}  // namespace nbx
