/*
 * Checks how runs are registered on records, and how the registry behaves together with the record
 * store and the device cache. A run begins through the store, which copies the record and
 * registers the cancel function in one step; the returned object then holds the registration until
 * it is destroyed. Counters inside the cancel functions show who fired them and how often. The
 * last test puts all three owners under load from several threads at once.
 */
#include "nbx/records/run_registry.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "nbx/records/device_cache.h"
#include "nbx/records/record_store.h"
#include "support/state_peer.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using testing::TempDir;

// The three owners of the records' state, on a fresh record file.
struct Owners {
  TempDir dir;
  RunRegistry runs;
  DeviceCache devices;
  // Members are built in the order of declaration, and this one needs both the directory and the
  // registry. Destruction runs in reverse, so the store goes before the registry it refers to.
  std::unique_ptr<RecordStore> records = open(dir, runs);

  // Static because it runs while the object is still being built. On failure it returns null,
  // which the tests assert against before going on.
  static std::unique_ptr<RecordStore> open(const TempDir& dir, RunRegistry& runs) {
    auto opened = RecordStore::open((dir.path() / "deployments.json").string(), "key",
                                    Clock::system(), runs);
    EXPECT_TRUE(opened.has_value()) << opened.error().text;
    return opened ? std::move(*opened) : nullptr;
  }
};

// The status and stage describe a run in progress, so the store still accepts changes to the
// record.
DeploymentRecord deployingRecord(std::string id, std::string user, std::string serial) {
  DeploymentRecord r;
  r.ID = std::move(id);
  r.UserID = std::move(user);
  r.SerialNumber = std::move(serial);
  r.Status = DeploymentStatus::Deploying;
  r.Stage = "downloading";
  return r;
}

Device onlinePod(std::string serial) {
  Device d;
  d.serialNumber = std::move(serial);
  d.online = true;
  return d;
}

const auto kAnyRecord = [](const DeploymentRecord&) { return true; };

TEST(RunRegistryTest, RunRegistrationBelongsToTheLatestRun) {
  Owners owners;
  RecordStore* state = owners.records.get();
  RunRegistry& runs = owners.runs;
  ASSERT_TRUE(state);
  testing::insertRecord(*state, deployingRecord("r", "u", "A"));
  int firstCancelled = 0;
  int secondCancelled = 0;
  // Held in an optional so that the test can end this run at a chosen moment, while the second is
  // still active.
  std::optional<RunRegistry::StartedRun> first =
      runs.beginRun(*state, "r", kAnyRecord, [&] { ++firstCancelled; });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->record.Stage, "downloading");
  {
    // The first run got token 1, and this one replaces its entry under token 2. When the first
    // ends it looks for token 1, finds 2 and removes nothing.
    const std::optional<RunRegistry::StartedRun> second =
        runs.beginRun(*state, "r", kAnyRecord, [&] { ++secondCancelled; });
    ASSERT_TRUE(second.has_value());
    // The first run ending fires its own token but leaves the second run's
    // registration in place.
    first.reset();
    EXPECT_EQ(firstCancelled, 1);
    EXPECT_TRUE(testing::hasRun(runs, "r"));
    // Reaches just the registered function, so the second counter rises while the first stays at
    // 1.
    runs.cancelAll();
    EXPECT_EQ(firstCancelled, 1);
    EXPECT_EQ(secondCancelled, 1);
  }
  // Leaving the block destroyed the second run, whose token still matched the entry, so the entry
  // is gone.
  EXPECT_FALSE(testing::hasRun(runs, "r"));
}

TEST(RunRegistryTest, RunBeginsOnlyOnAnAdmittedRecord) {
  Owners owners;
  RecordStore* state = owners.records.get();
  RunRegistry& runs = owners.runs;
  ASSERT_TRUE(state);
  testing::insertRecord(*state, deployingRecord("r", "u", "A"));
  int cancelled = 0;
  EXPECT_FALSE(runs.beginRun(*state, "missing", kAnyRecord, [&] { ++cancelled; }).has_value());
  // The record exists but is deploying, so the condition turns it down before a token is drawn or
  // an entry made.
  EXPECT_FALSE(
      runs.beginRun(*state,
              "r", [](const DeploymentRecord& r) { return r.Status == DeploymentStatus::Queued; },
              [&] { ++cancelled; })
          .has_value());
  EXPECT_FALSE(testing::hasRun(runs, "r"));
  EXPECT_FALSE(testing::hasRun(runs, "missing"));
  // No registration object was created in either attempt, so no destructor could call the cancel
  // function.
  EXPECT_EQ(cancelled, 0);
}

// A run whose record was closed under it ends at once when it next tries to
// change it; the service's stop leaves the ending of runs to itself.
TEST(RunRegistryTest, AnUpdateOfAClosedRecordEndsItsRun) {
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "closed");
    Owners owners;
    RecordStore* state = owners.records.get();
    RunRegistry& runs = owners.runs;
    ASSERT_TRUE(state);
    DeploymentRecord r = deployingRecord("r", "u", "s");
    testing::insertRecord(*state, r);
    int cancelled = 0;
    const auto run = runs.beginRun(*state, "r", kAnyRecord, [&] { ++cancelled; });
    ASSERT_TRUE(run.has_value());
    r.Status = DeploymentStatus::Canceled;
    // Stores the canceled version under the same id, closing the record while its run is still
    // registered.
    testing::insertRecord(*state, r);
    if (frozen) {
      state->freezeRecords();
    }
    EXPECT_FALSE(
        state->updateRecord("r", showRunStep({DeploymentStatus::None, kStageDownloading, 50, 0})));
    // The run object is still alive, so its destructor has not fired and the count comes from the
    // update alone: 1 for the closed record, 0 once the records are frozen.
    EXPECT_EQ(cancelled, frozen ? 0 : 1);
  }
}

TEST(RunRegistryTest, CancelFunctionsRunWithoutTheLock) {
  Owners owners;
  RecordStore* state = owners.records.get();
  RunRegistry& runs = owners.runs;
  ASSERT_TRUE(state);
  testing::insertRecord(*state, deployingRecord("r", "u", "A"));
  // A cancel function that reaches the state would deadlock under its lock.
  const std::optional<RunRegistry::StartedRun> run =
      runs.beginRun(*state, "r", kAnyRecord, [&] { state->appendRecordLog("r", "cancelled"); });
  // The registry copies the functions under its lock and calls them after releasing it. The run is
  // declared after the owners and so is destroyed first; its destructor calls the function once
  // more and needs the store to be alive.
  runs.cancelAll();
  ASSERT_EQ(testing::storedRecord(*state, "r")->Logs.size(), 1u);
  EXPECT_EQ(testing::storedRecord(*state, "r")->Logs[0].Message, "cancelled");
}

// Every kind of access at once, as handlers and runs will do it; the thread
// sanitizer build checks that none of it races. The records stay whole.
TEST(RunRegistryTest, ConcurrentUseKeepsEveryRecordWhole) {
  Owners owners;
  RecordStore* state = owners.records.get();
  RunRegistry& runs = owners.runs;
  ASSERT_TRUE(state);
  constexpr int kRecords = 4;
  constexpr int kRounds = 150;
  for (int i = 0; i < kRecords; ++i) {
    testing::insertRecord(*state, deployingRecord(fmt::format("r{}", i), "u", "A"));
  }
  // Written by the listing thread and read by the main thread once the threads have ended.
  std::atomic<bool> progressWentBack = false;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kRecords; ++i) {
    // A run: registers, moves its record forward, logs, and ends.
    threads.emplace_back([&, id = fmt::format("r{}", i)] {
      // The cancel function does nothing, so the cancelAll calls from another thread cannot cut
      // this run short. The id is captured by value because the loop variable moves on.
      const std::optional<RunRegistry::StartedRun> run = runs.beginRun(*state, id, kAnyRecord, [] {});
      ASSERT_TRUE(run.has_value());
      for (int step = 1; step <= kRounds; ++step) {
        state->updateRecord(id, testing::recordEdit([&](DeploymentRecord& r) {
                              // Integer division gives 0 at step 1, 1 at step 2 and exactly 100 at
                              // step 150, so the value never falls and ends at a known figure.
                              r.Progress = step * 100 / kRounds;
                              r.Message = fmt::format("step {}", step);
                            }));
        if (step % 10 == 0) {
          state->appendRecordLog(id, fmt::format("checkpoint {}", step));
        }
      }
    });
  }
  // Handlers: listings, device refreshes, lookups, Pi Agent flags and flushes.
  threads.emplace_back([&] {
    std::vector<std::int64_t> last(kRecords, 0);
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kRecords; ++i) {
        const auto clone = state->cloneUserRecord(fmt::format("r{}", i), "u");
        // Compared with the last value seen for the same record, since the four runs advance at
        // their own pace.
        if (clone && clone->Progress < last[i]) {
          progressWentBack = true;
        }
        last[i] = clone ? clone->Progress : last[i];
      }
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      // Two users refresh their own lists in turn, so the pod of one must stay findable whatever
      // happens to the other's.
      const std::vector<Device> shown = state->showPods("u", {onlinePod("A")});
      owners.devices.replace("u", shown);
      EXPECT_EQ(shown.size(), 1u);
      owners.devices.replace("v", {onlinePod("B")});
      EXPECT_TRUE(owners.devices.find("B", "v").has_value());
      EXPECT_TRUE(owners.devices.list("u").has_value());
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(state->flush().has_value());
      state->setPiAgentConfigReady("r0", "~/.pi/agent/models.json");
      runs.cancelAll();
    }
  });
  // Destroying a jthread joins it, so all the work is finished before the checks below read the
  // results.
  threads.clear();

  EXPECT_FALSE(progressWentBack);
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = fmt::format("r{}", i);
    SCOPED_TRACE(id);
    const std::optional<DeploymentRecord> r = testing::storedRecord(*state, id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Progress, 100);
    EXPECT_EQ(r->Message, fmt::format("step {}", kRounds));
    // Each run object lived inside its thread's function, so its registration went when that
    // function returned.
    EXPECT_FALSE(testing::hasRun(runs, id));
  }
  const auto file = readFile((owners.dir.path() / "deployments.json").string());
  ASSERT_TRUE(file.has_value());
  const nlohmann::json stored = nlohmann::json::parse(*file);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kRecords));
  // All the records end at 100, so the check holds whichever one is written first.
  EXPECT_EQ(stored[0]["progress"], 100);
}

}  // namespace
}  // namespace nbx
