/*
 * Runs a record store on a manual clock with a feed attached and checks the events that its
 * watches hand out. Changes enter through create, step or a store edit, reach the feed from the
 * store, and are read back as decoded JSON. Time moves only when a test advances the clock, so
 * merging is checked to the millisecond. Event numbers are shared by the whole feed, so an
 * expected id counts the events sent before the watch began and those of other records too.
 */
#include "nbx/records/deployment_feed.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "nbx/records/record_store.h"
#include "nbx/records/transitions.h"
#include "support/state_peer.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct Event {
  std::string kind;
  std::string id;
  nlohmann::json data;
};

// The switch has no default, so a compiler can warn when a kind is added and not named here; the
// return after it only serves values outside the enum.
std::string kindName(FeedEvent::Kind kind) {
  switch (kind) {
    case FeedEvent::Kind::Snapshot:
      return "snapshot";
    case FeedEvent::Kind::Record:
      return "record";
    case FeedEvent::Kind::Deleted:
      return "deleted";
  }
  return "";
}

// The events with their data decoded.
std::vector<Event> parse(const FeedEvents& feedEvents) {
  std::vector<Event> events;
  for (const std::shared_ptr<const FeedEvent>& event : feedEvents) {
    // data() may encode at this call, so parse must run with neither the feed's nor the store's
    // lock held.
    events.push_back({kindName(event->kind()), event->id(), nlohmann::json::parse(event->data())});
  }
  return events;
}

std::vector<std::string> messages(const nlohmann::json& logs) {
  std::vector<std::string> out;
  for (const nlohmann::json& line : logs) {
    out.push_back(line.at("message"));
  }
  return out;
}

// A state on a manual clock whose changes go to a feed.
class FeedTest : public ::testing::Test {
 protected:
  // With "boot" as the start-up id, the events of a test are boot-1, boot-2 and so on.
  explicit FeedTest(FeedLimits limits = {}) : feed_(clock_, "boot", limits) {}

  void SetUp() override {
    // Opened here and not in the constructor because ASSERT_TRUE returns from its function, which
    // a constructor doesn't allow.
    auto opened = RecordStore::open((dir_.path() / "deployments.json").string(), "key", clock_,
                                    runs_, DeploymentEvents::silent(), &feed_);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    state_ = *std::move(opened);
  }

  // Creates a queued record in one commit. Its message also becomes the first log line, so later
  // checks of the whole history start with it.
  void create(const std::string& id, const std::string& user) {
    RecordStore::Edit edit(*state_);
    const Transition queued = testing::recordEdit([&](DeploymentRecord& r) {
      r.UserID = user;
      r.Status = DeploymentStatus::Queued;
      r.Stage = "queued";
      r.Message = "等待部署";
    });
    ASSERT_TRUE(
        edit.commitAll(
                {{.id = id, .create = true, .transition = queued.then(noteStep(clock_.wallNow()))}},
                OnWriteFailure::Restore)
            .has_value());
  }

  // A run's step: a new message (logged) and progress.
  void step(const std::string& id, const std::string& message, int progress,
            DeploymentStatus status = DeploymentStatus::Deploying) {
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(state_->updateRecord(id, testing::recordEdit([&](DeploymentRecord& r) {
                                       r.Status = status;
                                       r.Stage = isFinalStatus(status) ? "ready" : "downloading";
                                       r.Message = message;
                                       r.Progress = progress;
                                     })));
  }

  // What the watch has to send now, without waiting.
  FeedEvents pending(DeploymentFeed::Watch& watch) {
    FeedEvents events;
    // The wait ends at the current time, so it never blocks, but the call still sends a merged
    // state that has come due. The result is ignored: an empty list can mean idle or dropped.
    watch.next(Context::background(clock_), clock_.now(), events);
    return events;
  }

  TempDir dir_;
  // The order matters: the feed keeps a reference to the clock, and the store is given the clock,
  // the runs and the feed. Members are destroyed in reverse, so the store goes first.
  ManualClock clock_;
  DeploymentFeed feed_;
  RunRegistry runs_;
  std::unique_ptr<RecordStore> state_;
};

TEST_F(FeedTest, ASnapshotThenEveryChangeInOrder) {
  create("r1", "u");
  const auto watch = feed_.watch("u", "", "");
  const std::vector<Event> opening = parse(watch->opening());
  ASSERT_EQ(opening.size(), 1u);
  EXPECT_EQ(opening[0].kind, "snapshot");
  // A snapshot takes no number of its own but carries that of the last event sent; the next change
  // below is therefore boot-2.
  EXPECT_EQ(opening[0].id, "boot-1");  // the create's event came first
  ASSERT_EQ(opening[0].data.size(), 1u);
  EXPECT_EQ(messages(opening[0].data[0].at("logs")), std::vector<std::string>{"等待部署"});

  // One second is longer than the 100 ms merge interval, so the steps go out as separate events.
  clock_.advance(1s);
  step("r1", "下载", 20);
  clock_.advance(1s);
  step("r1", "校验", 40);
  clock_.advance(1s);
  create("r2", "u");
  {
    // The removal comes at the same clock time as the create, yet both are sent: a removal doesn't
    // wait for the interval, nor does it swallow the event before it.
    RecordStore::Edit edit(*state_);
    ASSERT_TRUE(edit.remove("r2").has_value());
  }
  const std::vector<Event> events = parse(pending(*watch));
  ASSERT_EQ(events.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> seen = {{events[0].kind, events[0].id},
                                                                 {events[1].kind, events[1].id},
                                                                 {events[2].kind, events[2].id},
                                                                 {events[3].kind, events[3].id}};
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"record", "boot-2"},
                                                                    {"record", "boot-3"},
                                                                    {"record", "boot-4"},
                                                                    {"deleted", "boot-5"}}));
  EXPECT_EQ(events[0].data.at("progress"), 20);
  EXPECT_FALSE(events[0].data.contains("logs"));
  EXPECT_EQ(messages(events[0].data.at("newLogs")), std::vector<std::string>{"下载"});
  EXPECT_EQ(messages(events[1].data.at("newLogs")), std::vector<std::string>{"校验"});
  EXPECT_EQ(events[2].data.at("id"), "r2");
  EXPECT_EQ(events[3].data, nlohmann::json({{"id", "r2"}}));
  // The earlier read took the queued events, so they are not handed out twice.
  EXPECT_TRUE(pending(*watch).empty());
}

TEST_F(FeedTest, ChangesWithinTheIntervalMergeAndAFinalStateGoesAtOnce) {
  create("r", "u");
  const auto watch = feed_.watch("u", "", "");
  clock_.advance(1s);
  step("r", "a", 10);  // the interval since the create's event has passed
  clock_.advance(10ms);
  step("r", "b", 20);
  clock_.advance(10ms);
  step("r", "c", 30);
  std::vector<Event> events = parse(pending(*watch));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.at("progress"), 10);

  // The merged state goes out once the interval since the last event passes.
  clock_.advance(79ms);
  // "a" went out at 0 ms, and 10 + 10 + 79 makes 99 ms, still 1 ms short of the interval.
  EXPECT_TRUE(pending(*watch).empty());
  // At exactly 100 ms the state is due; the bound is inclusive.
  clock_.advance(1ms);
  events = parse(pending(*watch));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.at("progress"), 30);
  // Merging drops the older state (progress 20) but none of the log lines.
  EXPECT_EQ(messages(events[0].data.at("newLogs")), (std::vector<std::string>{"b", "c"}));

  clock_.advance(10ms);
  // The last event went out at 100 ms, so "d" at 110 ms would wait until 200 ms. The final state
  // at 120 ms goes at once and takes the line of "d" with it.
  step("r", "d", 40);
  clock_.advance(10ms);
  step("r", "ready", 100, DeploymentStatus::Succeeded);
  events = parse(pending(*watch));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.at("status"), "succeeded");
  EXPECT_EQ(messages(events[0].data.at("newLogs")), (std::vector<std::string>{"d", "ready"}));
}

TEST_F(FeedTest, AWaitingWatchWakesForChangesAndEndsWithItsContext) {
  create("r", "u");
  const auto watch = feed_.watch("u", "", "");
  auto [ctx, cancel] = Context::background(clock_).withCancel();
  auto wait = [&] {
    // The wait needs its own thread, as the test thread has to move the clock and make the changes
    // that end it.
    return std::async(std::launch::async, [&] {
      FeedEvents events;
      const DeploymentFeed::Watch::Next next = watch->next(ctx, clock_.now() + 1h, events);
      return std::pair{next, events};
    });
  };
  auto woken = wait();
  // Makes sure the thread is already waiting, so that the step has to wake it and isn't simply
  // found in the queue.
  ASSERT_TRUE(clock_.waitForWaiters(1));
  clock_.advance(1s);
  step("r", "a", 10);
  const auto [next, events] = woken.get();
  EXPECT_EQ(next, DeploymentFeed::Watch::Next::Events);
  EXPECT_EQ(parse(events).at(0).data.at("progress"), 10);

  // A change merged into a later event wakes the watch to wait for it.
  auto merged = wait();
  ASSERT_TRUE(clock_.waitForWaiters(1));
  clock_.advance(10ms);
  step("r", "b", 20);
  // 10 + 90 ms completes the interval since "a". The wait was set to end an hour later, so it
  // returns now only if the step shortened it.
  clock_.advance(90ms);
  // This limit is in real time; the manual clock stands still meanwhile.
  ASSERT_EQ(merged.wait_for(10s), std::future_status::ready) << "the merged change never came";
  const auto [mergedNext, mergedEvents] = merged.get();
  EXPECT_EQ(mergedNext, DeploymentFeed::Watch::Next::Events);
  EXPECT_EQ(parse(mergedEvents).at(0).data.at("progress"), 20);

  auto ended = wait();
  ASSERT_TRUE(clock_.waitForWaiters(1));
  cancel();
  EXPECT_EQ(ended.get().first, DeploymentFeed::Watch::Next::Ended);
}

TEST_F(FeedTest, AReusedRecordReplacesItsHistory) {
  create("r", "u");
  clock_.advance(1s);
  step("r", "ready", 100, DeploymentStatus::Succeeded);
  // Opened after the final state, so the only event left for this watch is that of the reuse.
  const auto watch = feed_.watch("u", "", "");
  clock_.advance(1s);
  {
    // A new create on the pod reuses the finished record: its log starts anew.
    RecordStore::Edit edit(*state_);
    ASSERT_TRUE(edit.commit("r", queueNewDeployment({}, {}, Device{}, "u", "key", edit.now()),
                            OnWriteFailure::Restore)
                    .has_value());
  }
  const std::vector<Event> events = parse(pending(*watch));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.at("logsReplaced"), true);
  EXPECT_EQ(messages(events[0].data.at("newLogs")), std::vector<std::string>{"等待部署"});
  // A new snapshot shows that the feed replaced its own copy of the history too, instead of
  // appending to it.
  const std::vector<Event> snapshot = parse(feed_.watch("u", "", "")->opening());
  EXPECT_EQ(messages(snapshot.at(0).data.at(0).at("logs")), std::vector<std::string>{"等待部署"});
  clock_.advance(1s);
  step("r", "下载", 10);
  // The flag belongs to the one event that restarted the history; later lines are additions again.
  EXPECT_FALSE(parse(pending(*watch)).at(0).data.contains("logsReplaced"));
}

TEST_F(FeedTest, AWatchSeesOnlyItsUsersRecordsOrItsOneRecord) {
  create("mine", "u");
  create("other", "u");
  const auto stranger = feed_.watch("v", "", "");
  const auto narrow = feed_.watch("u", "mine", "");
  // A user without records still gets a snapshot, with an empty array.
  EXPECT_EQ(parse(stranger->opening()).at(0).data, nlohmann::json::array());
  EXPECT_EQ(parse(narrow->opening()).at(0).data.size(), 1u);
  clock_.advance(1s);
  step("mine", "a", 10);
  step("other", "b", 10);
  EXPECT_TRUE(pending(*stranger).empty());
  const std::vector<Event> events = parse(pending(*narrow));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.at("id"), "mine");
}

class SmallFeedTest : public FeedTest {
 protected:
  // The limits not named here keep their defaults, so the merge interval is still 100 ms.
  SmallFeedTest() : FeedTest({.memoryEvents = 4, .watcherQueueBytes = 4000}) {}
};

TEST_F(SmallFeedTest, AReconnectingClientResumesFromMemoryOrGetsASnapshot) {
  create("r", "u");     // boot-1
  create("gone", "u");  // boot-2
  for (int i = 1; i <= 2; ++i) {
    clock_.advance(1s);
    step("r", "line " + std::to_string(i), 10 * i);  // boot-3, boot-4
  }
  {
    RecordStore::Edit edit(*state_);
    ASSERT_TRUE(edit.remove("gone").has_value());  // boot-5; the memory holds 2 to 5
  }
  struct Case {
    std::string lastEventID;
    std::vector<std::string> kinds;
  };
  // With 2 to 5 in memory, a client can resume after 1 to 5. After boot-5 nothing is missing, so
  // the opening is empty rather than a snapshot; after boot-1 the memory still holds all that
  // followed, though not boot-1 itself.
  const Case cases[] = {
      {"boot-5", {}},
      {"boot-3", {"record", "deleted"}},
      {"boot-1", {"record", "record", "record", "deleted"}},
      {"boot-0", {"snapshot"}},  // boot-1 has left the memory
      {"boot-6", {"snapshot"}},  // from the future
      {"other-3", {"snapshot"}},
      {"boot-x", {"snapshot"}},
      {"", {"snapshot"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastEventID);
    const auto watch = feed_.watch("u", "", c.lastEventID);
    const std::vector<Event> events = parse(watch->opening());
    std::vector<std::string> kinds;
    for (const Event& event : events) {
      kinds.push_back(event.kind);
    }
    EXPECT_EQ(kinds, c.kinds);
    if (c.lastEventID == "boot-1") {
      // The events as they were sent: a client cut off among them resumes
      // exactly from the last one it took.
      EXPECT_EQ(events[0].id, "boot-2");
      EXPECT_EQ(messages(events[1].data.at("newLogs")), std::vector<std::string>{"line 1"});
      EXPECT_EQ(messages(events[2].data.at("newLogs")), std::vector<std::string>{"line 2"});
      EXPECT_EQ(events[3].id, "boot-5");
    }
    if (kinds == std::vector<std::string>{"snapshot"}) {
      // The snapshot carries the newest number, not the one the client asked for, so the client
      // can resume from there.
      EXPECT_EQ(events[0].id, "boot-5");
      EXPECT_EQ(messages(events[0].data.at(0).at("logs")),
                (std::vector<std::string>{"等待部署", "line 1", "line 2"}));
    }
  }
}

TEST_F(SmallFeedTest, AWatcherThatDoesNotReadIsDropped) {
  create("r", "u");
  const auto reader = feed_.watch("u", "", "");
  const auto idle = feed_.watch("u", "", "");
  // The reader empties its queue in every round while the idle watch's queue grows. To pass the
  // 4000 byte limit, the 20 events must average more than 200 bytes of data.
  for (int i = 0; i < 20; ++i) {
    clock_.advance(1s);
    step("r", "step " + std::to_string(i), i);
    EXPECT_FALSE(pending(*reader).empty());
  }
  FeedEvents events;
  // Nothing advances the clock here, so the call returns only because the watch has been dropped.
  EXPECT_EQ(idle->next(Context::background(clock_), clock_.now() + 1h, events),
            DeploymentFeed::Watch::Next::Ended);
  // A dropped watch doesn't hand out the events it had queued, so its client never gets a sequence
  // with a gap.
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace nbx
