/*
 * Turns changes of deployment records into numbered events for the watchers of each record's
 * owner. A change goes out at once or, when the record's last event is too recent, is merged into
 * a pending state; no timer sends that state, but the next publish, watch or next call that finds
 * it due. An event joins the queues of the watchers concerned and a bounded memory from which a
 * returning client resumes. Shared state is kept under mu_, while encoding and wake-ups run from
 * the destructor of Wakes, which has to come after the lock is released.
 */
#include "nbx/records/deployment_feed.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <variant>

#include "base/json.h"
#include "nbx/records/deployment_status.h"

namespace nbx {

namespace {

// What a record event carries: the record without its logs, and the lines added
// since its previous event (or, replaced, the whole history).
struct RecordEventBody : DeploymentRecord {
  std::vector<DeploymentLog> newLogs;
  // When true, newLogs stands in place of the lines the client has instead of following them.
  bool logsReplaced = false;

  static constexpr auto jsonFields() {
    using json::Emit;
    using json::field;
    return std::tuple_cat(
        DeploymentRecord::jsonFields(),
        std::tuple{field("newLogs", &RecordEventBody::newLogs, Emit::EmptyList),
                   field("logsReplaced", &RecordEventBody::logsReplaced, Emit::OmitEmpty)});
  }
};

struct DeletedEventBody {
  std::string id;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &DeletedEventBody::id)};
  }
};

// A plain function wins over the template below for the same argument, so a snapshot is encoded as
// an array and the other bodies as one object.
std::string encodeBody(const std::vector<DeploymentRecord>& records) {
  return json::encodeArray(records);
}
template <class T>
std::string encodeBody(const T& body) {
  return json::encode(body);
}

// `logs` with `added` after them, the newest kMaxLogLines kept.
void appendLines(std::vector<DeploymentLog>& logs, std::vector<DeploymentLog> added) {
  logs.insert(logs.end(), std::make_move_iterator(added.begin()),
              std::make_move_iterator(added.end()));
  // If the limit were 5, 4 lines with 3 added would make 7, and the oldest 2 would go.
  if (logs.size() > kMaxLogLines) {
    logs.erase(logs.begin(), logs.end() - static_cast<std::ptrdiff_t>(kMaxLogLines));
  }
}

// The number of an event id "<start-up id>-<n>" of this start-up.
std::optional<std::uint64_t> eventNumber(std::string_view id, std::string_view startupID) {
  // Searching from the back allows dashes inside the start-up id: "a-b-17" splits into "a-b" and
  // 17.
  const std::size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || id.substr(0, dash) != startupID) {
    return std::nullopt;
  }
  const std::string_view digits = id.substr(dash + 1);
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars stops at the first character that is no digit, so "12x" is refused by the end
  // check; a number too large for 64 bits is refused through `ec`.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

struct FeedEvent::Body {
  // A snapshot's records, a record's change, or a removal.
  std::variant<std::vector<DeploymentRecord>, RecordEventBody, DeletedEventBody> value;
};

FeedEvent::FeedEvent(Kind kind, std::uint64_t number, std::string id, std::string recordID,
                     std::string userID, std::unique_ptr<Body> body)
    : kind_(kind),
      number_(number),
      id_(std::move(id)),
      recordID_(std::move(recordID)),
      userID_(std::move(userID)),
      body_(std::move(body)) {}

// Defined here, where Body is complete, because the unique_ptr to it needs the full type to delete
// it.
FeedEvent::~FeedEvent() = default;

const std::string& FeedEvent::data() const {
  // The first caller encodes and later ones share the text; callers on other threads wait for it.
  // If encoding throws, the flag stays unset and the body is kept, so a later call tries again.
  std::call_once(encoded_, [this] {
    data_ = std::visit([](const auto& body) { return encodeBody(body); }, body_->value);
    body_.reset();
  });
  return data_;
}

// Must run with mu_ released, since settle takes it. Settling first means the events are normally
// encoded by the time the woken readers ask for them. feed_ is null when nothing was sent.
DeploymentFeed::Wakes::~Wakes() {
  if (feed_ != nullptr) {
    feed_->settle(sent_);
  }
  for (const Context::CancelFn& wake : wakes_) {
    wake();
  }
}

DeploymentFeed::DeploymentFeed(const Clock& clock, std::string startupID, FeedLimits limits)
    : clock_(clock), startupID_(std::move(startupID)), limits_(limits) {}

// Sends no event and leaves lastSent unset, so the first change of a seeded record goes out
// without waiting.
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
    // A pending state goes with the entry: the watchers hear only of the removal.
    entries_.erase(found);
    sendLocked(change.id, change.userID, {}, wakes);
    sendDueLocked(now, wakes);
    return;
  }
  if (found == entries_.end()) {
    found = entries_.emplace(change.id, Entry{.userID = change.userID}).first;
  }
  Entry& entry = found->second;
  // Read before the next line moves the record out of `change`.
  const bool final = isFinalStatus(change.record->Status);
  entry.pending = std::move(change.record);
  // Lines still pending belong to the history that was replaced. The flag stays set until the next
  // send, even if later changes only add lines.
  if (change.logsReplaced) {
    entry.pendingLogs.clear();
    entry.pendingReplaced = true;
  }
  appendLines(entry.pendingLogs, std::move(change.newLogs));
  // With an interval of 500 ms, a change 200 ms after the last event waits for the remaining 300
  // ms. A first event or a final status does not wait. Of several waiting changes the last state
  // wins, while their log lines add up.
  if (!entry.lastSent || final || now >= *entry.lastSent + limits_.mergeInterval) {
    sendPendingLocked(change.id, entry, now, wakes);
  } else {
    wakeBeforeLocked(change.id, entry.userID, *entry.lastSent + limits_.mergeInterval, wakes);
  }
  sendDueLocked(now, wakes);
}

bool DeploymentFeed::Watcher::concerns(std::string_view user, std::string_view record) const {
  return userID == user && (recordID.empty() || recordID == record);
}

void DeploymentFeed::wakeBeforeLocked(std::string_view recordID, std::string_view userID,
                                      Clock::TimePoint due, Wakes& wakes) {
  for (auto& [number, watcher] : watchers_) {
    // A sleep that ends by `due` is left alone. Taking the function out of the watcher keeps it
    // from being called twice from here.
    if (watcher.wake && watcher.wakeAt > due && watcher.concerns(userID, recordID)) {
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
    // lastSent is set whenever a state is pending, because publish sends a record's first state at
    // once.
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
  RecordEventBody change;
  static_cast<DeploymentRecord&>(change) = *std::move(entry.pending);
  entry.pending.reset();
  change.newLogs = std::exchange(entry.pendingLogs, {});
  change.logsReplaced = std::exchange(entry.pendingReplaced, false);
  // Takes the old lines out before entry.shown is overwritten below. The event carries only the
  // new lines, while entry.shown keeps the joined history for snapshots.
  std::vector<DeploymentLog> logs =
      change.logsReplaced ? std::vector<DeploymentLog>{} : std::move(entry.shown.Logs);
  appendLines(logs, change.newLogs);
  entry.shown = static_cast<const DeploymentRecord&>(change);
  entry.shown.Logs = std::move(logs);
  entry.lastSent = now;
  sendLocked(id, entry.userID, std::make_unique<FeedEvent::Body>(std::move(change)), wakes);
}

void DeploymentFeed::sendLocked(const std::string& recordID, const std::string& userID,
                                std::unique_ptr<FeedEvent::Body> body, Wakes& wakes) {
  // One count runs over all users, so the numbers in memory_ have no gaps; settle relies on that
  // to find an event by its index.
  const std::uint64_t number = ++lastNumber_;
  const FeedEvent::Kind kind = body ? FeedEvent::Kind::Record : FeedEvent::Kind::Deleted;
  if (!body) {
    body = std::make_unique<FeedEvent::Body>(DeletedEventBody{recordID});
  }
  std::shared_ptr<const FeedEvent> event(
      new FeedEvent(kind, number, eventID(number), recordID, userID, std::move(body)));
  for (auto& [watcherNumber, watcher] : watchers_) {
    if (watcher.dropped || !watcher.concerns(userID, recordID)) {
      continue;
    }
    // The queues and memory_ share one event, so it is encoded once however many watchers it has.
    watcher.queue.push_back(event);
    if (watcher.wake) {
      wakes.wakes_.push_back(std::exchange(watcher.wake, {}));
    }
  }
  memory_.push_back(Remembered{.event = event});
  forgetOldLocked();
  wakes.feed_ = this;
  wakes.sent_.push_back(std::move(event));
}

// Encodes before taking the lock, so a large record does not hold up publishers. It is called from
// a destructor and therefore must not throw; `sizes` may end up shorter than `events`.
void DeploymentFeed::settle(const FeedEvents& events) noexcept {
  std::vector<std::size_t> sizes;  // of the events encoded, in order
  try {
    sizes.reserve(events.size());
    for (const std::shared_ptr<const FeedEvent>& event : events) {
      sizes.push_back(event->data().size());
    }
  } catch (...) {
    // Out of memory: the events left count toward no limit, and a reader
    // encodes one when it needs it (or its stream ends on the failure).
  }
  MutexLock lock(mu_);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const FeedEvent& event = *events[i];
    // The event may already have been forgotten. If the oldest one kept is 40, event 43 sits at
    // index 3.
    if (!memory_.empty() && event.number_ >= memory_.front().event->number_) {
      memory_[event.number_ - memory_.front().event->number_].bytes = sizes[i];
      memoryBytes_ += sizes[i];
    }
    for (auto& [watcherNumber, watcher] : watchers_) {
      // Only the watchers that still hold the event in their queue.
      if (watcher.dropped || event.number_ <= watcher.taken ||
          !watcher.concerns(event.userID_, event.recordID_)) {
        continue;
      }
      watcher.queuedBytes += sizes[i];
      if (watcher.queuedBytes > limits_.watcherQueueBytes) {
        // A client this far behind is not reading: it is let go, and may
        // come back for a snapshot.
        watcher.dropped = true;
        watcher.queue.clear();
        watcher.queuedBytes = 0;
      }
    }
  }
  forgetOldLocked();
}

void DeploymentFeed::forgetOldLocked() {
  // memoryBytes_ is the sum of the kept `bytes`, so it reaches 0 with the last event and the loop
  // ends. Events not yet settled count as 0.
  while (memory_.size() > limits_.memoryEvents || memoryBytes_ > limits_.memoryBytes) {
    memoryBytes_ -= memory_.front().bytes;
    memory_.pop_front();
  }
}

std::string DeploymentFeed::eventID(std::uint64_t number) const {
  return startupID_ + "-" + std::to_string(number);
}

std::optional<FeedEvents> DeploymentFeed::resumeLocked(std::string_view lastEventID,
                                                       const Watcher& watcher) {
  const std::optional<std::uint64_t> after = eventNumber(lastEventID, startupID_);
  // With events 10 to 20 kept, a client that saw 9 can resume, but one that saw 8 cannot, as 9 is
  // gone. One that saw 20 gets an empty list, which still counts as resumed; nullopt asks for a
  // snapshot.
  if (!after || *after > lastNumber_ ||
      (!memory_.empty() && memory_.front().event->number_ > *after + 1) ||
      (memory_.empty() && *after != lastNumber_)) {
    return std::nullopt;
  }
  FeedEvents events;
  for (const Remembered& kept : memory_) {
    const FeedEvent& event = *kept.event;
    if (event.number_ > *after && watcher.concerns(event.userID_, event.recordID_)) {
      events.push_back(kept.event);
    }
  }
  return events;
}

std::unique_ptr<DeploymentFeed::Watch> DeploymentFeed::watch(std::string userID,
                                                             std::string recordID,
                                                             std::string_view lastEventID) {
  std::uint64_t id = 0;
  std::optional<FeedEvents> opening;
  std::vector<DeploymentRecord> records;  // of the snapshot, sorted after the lock
  std::string snapshotID;
  {
    // Declared before the lock, so it is destroyed after the lock is released.
    Wakes wakes;  // the states due now go to the other watchers too
    MutexLock lock(mu_);
    sendDueLocked(clock_.now(), wakes);
    // Registering and reading the opening under one lock leaves no gap: a later event lands in the
    // queue.
    id = ++lastWatcher_;
    // Every event so far is in its opening, or is none of its business.
    const Watcher& watcher = watchers_
                                 .emplace(id, Watcher{.userID = std::move(userID),
                                                      .recordID = std::move(recordID),
                                                      .taken = lastNumber_})
                                 .first->second;
    opening = resumeLocked(lastEventID, watcher);
    if (!opening) {
      for (const auto& [recordKey, entry] : entries_) {
        if (watcher.concerns(entry.userID, recordKey)) {
          records.push_back(entry.shown);
        }
      }
      // Resuming from this id continues with the first event after the snapshot. States still
      // pending are not in it and follow as events.
      snapshotID = eventID(lastNumber_);
    }
  }
  if (!opening) {
    // Newest first, as the list shows them.
    std::ranges::stable_sort(records, std::ranges::greater(), &DeploymentRecord::StartedAt);
    opening = FeedEvents{std::shared_ptr<const FeedEvent>(
        new FeedEvent(FeedEvent::Kind::Snapshot, 0, std::move(snapshotID), {}, {},
                      std::make_unique<FeedEvent::Body>(std::move(records))))};
  }
  return std::unique_ptr<Watch>(new Watch(*this, id, *std::move(opening)));
}

void DeploymentFeed::endWatch(std::uint64_t watcher) {
  // Declared before the lock so that it is destroyed after the unlock; it is not called.
  Context::CancelFn wake;  // let go after the lock
  MutexLock lock(mu_);
  const auto found = watchers_.find(watcher);
  wake = std::move(found->second.wake);
  watchers_.erase(found);
}

DeploymentFeed::Watch::~Watch() { feed_.endWatch(id_); }

DeploymentFeed::Watch::Next DeploymentFeed::Watch::next(const Context& ctx, Clock::TimePoint until,
                                                        FeedEvents& out) {
  for (;;) {
    std::optional<std::pair<Context, Context::CancelFn>> wait;
    Clock::TimePoint wakeAt;
    {
      Wakes wakes;  // states that came due go to the other watchers as well
      MutexLock lock(feed_.mu_);
      const Clock::TimePoint now = feed_.clock_.now();
      // Comes before the queue check, because a state due now may land in this watcher's own
      // queue.
      const std::optional<Clock::TimePoint> due = feed_.sendDueLocked(now, wakes);
      Watcher& watcher = feed_.watchers_.at(id_);
      if (watcher.dropped) {
        return Next::Ended;
      }
      // Checked before `ctx`, so queued events are still handed over when the context has ended.
      if (!watcher.queue.empty()) {
        out.insert(out.end(), watcher.queue.begin(), watcher.queue.end());
        watcher.queue.clear();
        watcher.queuedBytes = 0;
        // Tells settle that events up to this number have left the queue and must not be added to
        // queuedBytes.
        watcher.taken = feed_.lastNumber_;
        return Next::Events;
      }
      if (ctx.done()) {
        return Next::Ended;
      }
      if (now >= until) {
        return Next::Idle;
      }
      wakeAt = due ? std::min(*due, until) : until;
      wait = ctx.withCancel();
      // Stored under the lock, so an event sent between the unlock and the sleep still ends the
      // sleep.
      watcher.wake = wait->second;
      watcher.wakeAt = wakeAt;
    }
    // Ends at `wakeAt`, when a frame arrives, or when `ctx` ends.
    wait->first.sleepUntil(wakeAt).ignoreError();
    // Ends the child context after a plain timeout too; after a wake-up this is a second call.
    wait->second();
  }
}

}  // namespace nbx
