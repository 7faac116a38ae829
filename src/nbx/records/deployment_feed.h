// The live feed of record changes that the event streams read. The state
// publishes each change once, where the record changes, under its own lock,
// so the feed sees the changes in their order. The feed merges a
// record's changes so that it emits at most one event per record every merge
// interval (the latest state wins; a final state and a removal go out at
// once), numbers the events, keeps a bounded memory of recent ones for
// clients that reconnect, and queues each event for every watcher it
// concerns. An event's data is encoded once, outside every lock. A watcher
// costs no bridge call and no work per change beyond its queue. How events
// travel to a client is the reader's business.
//
// Events: a snapshot (the user's records, with their logs, as the single
// read shows them), a record's change (the record without its logs, with
// "newLogs": the lines added since the record's previous event, or the whole
// new history with "logsReplaced" when a reused record started anew) and a
// removal ({"id"}). Each carries the id "<start-up id>-<n>", where n grows
// with every event of this process.
//
// Thread rule: every public member is safe from any thread. The feed's lock
// is a leaf (taken under the record store's delivery lock, never the other
// way); watchers are woken, and the events encoded, after both are released:
// see Wakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "nbx/records/record.h"

namespace nbx {

struct FeedLimits {
  // A record's events are at least this far apart, but for final states and removals.
  Clock::Duration mergeInterval = std::chrono::milliseconds(100);
  // The memory of recent events for resuming clients: at most this many
  // events, and at most this many bytes of their data.
  std::size_t memoryEvents = 1000;
  std::size_t memoryBytes = 4 << 20;
  // A watcher whose unsent events' data grows past this is dropped.
  std::size_t watcherQueueBytes = 1 << 20;
};

// One change of a record, as the record store publishes it.
struct RecordChange {
  std::string id;
  std::string userID;
  // The record after the change (public texts, without logs); nullopt when
  // it was removed.
  std::optional<DeploymentRecord> record;
  std::vector<DeploymentLog> newLogs;  // the lines the change appended
  // The change replaced the history (a reused record starts anew): newLogs
  // holds all of it.
  bool logsReplaced = false;
};

// One event of the feed. Immutable but for its data, which is encoded on
// first use; shared by the feed's memory and the watchers it concerns.
class FeedEvent {
 public:
  enum class Kind {
    Snapshot,  // the watched records
    Record,    // a record's change
    Deleted,   // a record's removal
  };

  FeedEvent(const FeedEvent&) = delete;
  FeedEvent& operator=(const FeedEvent&) = delete;
  ~FeedEvent();

  Kind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  // The data as JSON text, encoded at the first call by the thread that makes
  // it (others wait for it); never call it under the feed's lock or the
  // record store's. Throws what encoding throws (out of memory), and tries again at
  // the next call.
  const std::string& data() const;

 private:
  friend class DeploymentFeed;
  struct Body;  // what data() encodes; let go once encoded
  FeedEvent(Kind kind, std::uint64_t number, std::string id, std::string recordID,
            std::string userID, std::unique_ptr<Body> body);

  const Kind kind_;
  const std::uint64_t number_;  // 0 for a snapshot, which the memory never keeps
  const std::string id_;
  const std::string recordID_;
  const std::string userID_;
  mutable std::once_flag encoded_;
  mutable std::unique_ptr<Body> body_;
  mutable std::string data_;
};

using FeedEvents = std::vector<std::shared_ptr<const FeedEvent>>;

class DeploymentFeed {
 public:
  // `startupID` tells this process's event ids from another start's.
  DeploymentFeed(const Clock& clock, std::string startupID, FeedLimits limits = {});
  DeploymentFeed(const DeploymentFeed&) = delete;
  DeploymentFeed& operator=(const DeploymentFeed&) = delete;

  // What a publish leaves to do once the publisher's own lock is released:
  // encoding the events it made, and waking their watchers. Done when this
  // goes, which must be after that lock is released.
  class Wakes {
   public:
    Wakes() = default;
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;
    ~Wakes();

   private:
    friend class DeploymentFeed;
    DeploymentFeed* feed_ = nullptr;  // set with the first event
    FeedEvents sent_;
    std::vector<Context::CancelFn> wakes_;
  };

  // The records as loaded (public texts, with their logs), before any change.
  void seed(const std::vector<DeploymentRecord>& records) EXCLUDES(mu_);
  // Takes a change: sends it when it is due and keeps it for later otherwise.
  void publish(RecordChange change, Wakes& wakes) EXCLUDES(mu_);

  class Watch;
  // Starts watching the user's records, or only record `recordID` when it is
  // not empty. A `lastEventID` of this start-up that the memory still covers
  // resumes after it with the watcher's events since, as they were sent (so
  // a client cut off in the middle resumes exactly again). Any other (none,
  // another start-up's, too old, not parsed) opens with a snapshot.
  std::unique_ptr<Watch> watch(std::string userID, std::string recordID,
                               std::string_view lastEventID) EXCLUDES(mu_);

 private:
  // What the feed knows of one record.
  struct Entry {
    std::string userID;
    DeploymentRecord shown;  // as the last event (or the seed) showed it, with its logs
    std::optional<DeploymentRecord> pending;  // a later state not yet sent, without logs
    std::vector<DeploymentLog> pendingLogs;   // lines added since `shown`
    bool pendingReplaced = false;             // pendingLogs replace shown's logs
    std::optional<Clock::TimePoint> lastSent;
  };
  // One sent event, kept for resuming clients.
  struct Remembered {
    std::shared_ptr<const FeedEvent> event;
    std::size_t bytes = 0;  // of its data, once encoded
  };
  struct Watcher {
    std::string userID;
    std::string recordID;  // empty: every record of the user
    FeedEvents queue;
    // The data bytes of the queued events that are encoded (see settle).
    std::size_t queuedBytes = 0;
    std::uint64_t taken = 0;  // the number of the last event it was handed
    bool dropped = false;
    Context::CancelFn wake;   // ends the watcher's current wait
    Clock::TimePoint wakeAt;  // when that wait ends by itself

    // Whether an event of `record` of `user` goes to this watcher.
    bool concerns(std::string_view user, std::string_view record) const;
  };

  // Sends every pending state whose interval has passed; the earliest time a
  // pending one is due, if any stays.
  std::optional<Clock::TimePoint> sendDueLocked(Clock::TimePoint now, Wakes& wakes) REQUIRES(mu_);
  void sendPendingLocked(const std::string& id, Entry& entry, Clock::TimePoint now, Wakes& wakes)
      REQUIRES(mu_);
  // Numbers the event (a record's `body`, or a removal when null), queues it
  // for the watchers it concerns and remembers it; `wakes` encodes it.
  void sendLocked(const std::string& recordID, const std::string& userID,
                  std::unique_ptr<FeedEvent::Body> body, Wakes& wakes) REQUIRES(mu_);
  // Encodes `events`, then counts their sizes toward the memory's and the
  // watchers' limits, dropping the watchers that went past theirs. Sizes
  // are known only once encoded, which happens after the locks.
  void settle(const FeedEvents& events) noexcept EXCLUDES(mu_);
  // A state of the record is due at `due`: the waits of its watchers that
  // would end later end now, so that they wait for it (the first to wake
  // sends it for all).
  void wakeBeforeLocked(std::string_view recordID, std::string_view userID, Clock::TimePoint due,
                        Wakes& wakes) REQUIRES(mu_);
  std::string eventID(std::uint64_t number) const;
  // The watcher's events after the client's last one, when the memory holds
  // every event since.
  std::optional<FeedEvents> resumeLocked(std::string_view lastEventID, const Watcher& watcher)
      REQUIRES(mu_);
  void forgetOldLocked() REQUIRES(mu_);
  void endWatch(std::uint64_t watcher) EXCLUDES(mu_);

  const Clock& clock_;
  const std::string startupID_;
  const FeedLimits limits_;

  Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t lastNumber_ GUARDED_BY(mu_) = 0;
  std::deque<Remembered> memory_ GUARDED_BY(mu_);  // consecutive numbers
  std::size_t memoryBytes_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, Watcher> watchers_ GUARDED_BY(mu_);
  std::uint64_t lastWatcher_ GUARDED_BY(mu_) = 0;
};

// One client's watch of the feed, from its opening frames to its end.
class DeploymentFeed::Watch {
 public:
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  // The events to send first: the snapshot, or the events since the
  // client's last one.
  const FeedEvents& opening() const { return opening_; }

  enum class Next {
    Events,  // events were appended to `out`
    Idle,    // `until` passed with nothing to send
    Ended,   // the watcher was dropped for its queue, or `ctx` ended
  };
  // Waits on `ctx`, which runs on the feed's clock, for the next events. A
  // wait also sends the feed's states that come due meanwhile, for every
  // watcher.
  Next next(const Context& ctx, Clock::TimePoint until, FeedEvents& out);

 private:
  friend class DeploymentFeed;
  Watch(DeploymentFeed& feed, std::uint64_t id, FeedEvents opening)
      : feed_(feed), id_(id), opening_(std::move(opening)) {}

  DeploymentFeed& feed_;
  const std::uint64_t id_;
  const FeedEvents opening_;
};

}  // namespace nbx
