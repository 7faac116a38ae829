// A whole server wired to the fake bridge on a manual clock, for tests of the
// deployment runs: records go straight into its state, and a run is driven to
// its end on the calling thread while the clock moves in steps, so limits of
// minutes and hours cost no real time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "nbx/records/transitions.h"
#include "nbx/server.h"
#include "support/clock_driver.h"
#include "support/fake_bridge.h"
#include "support/state_peer.h"
#include "support/test_env.h"

namespace nbx::testing {

class RunHarness {
 public:
  // The watch of succeeded records stays off unless `watch` holds: its
  // probes would keep a driven clock moving after the run ended.
  explicit RunHarness(RunLimits limits = {}, bool watch = false) {
    if (!watch) {
      limits.watchInterval = Clock::Duration::zero();
    }
    auto built = NewServer(fake.url(), data.path().string(), clock, limits);
    if (!built) {
      ADD_FAILURE() << "NewServer: " << built.error().text;
      return;
    }
    server = std::move(*built);
  }

  // A record as the create action stores it: queued on the fake bridge's
  // pod for user "u1", single-stream preset.
  DeploymentRecord queuedRecord(std::string id = "d1") const {
    DeploymentRecord r;
    r.ID = std::move(id);
    r.SerialNumber = std::string(kFakeSerial);
    r.UserID = "u1";
    r.Mode = "single-stream";
    r.MaxNumSeqs = 1;
    r.Status = DeploymentStatus::Queued;
    r.Stage = "queued";
    r.Message = "等待部署";
    r.StartedAt = clock.wallNow();
    return r;
  }

  RecordStore& state() { return server->state(); }
  RunRegistry& runs() { return server->runs(); }
  DeploymentRunner& runner() { return server->runner(); }

  DeploymentRecord record(const std::string& id) {
    std::optional<DeploymentRecord> r = testing::storedRecord(state(), id);
    EXPECT_TRUE(r.has_value()) << "no record " << id;
    return r.value_or(DeploymentRecord{});
  }

  // Runs `work` while the clock moves by `step` whenever it waits.
  template <class Work>
  auto drive(Work work, Clock::Duration step = std::chrono::milliseconds(500)) {
    return runOnManualClock(clock, step, std::move(work));
  }

  // Moves the clock by `step` whenever `waiters` things wait on it, until
  // `done` holds; fails after ten seconds of real time.
  ::testing::AssertionResult advanceUntil(const std::function<bool()>& done,
                                          Clock::Duration step = std::chrono::milliseconds(500),
                                          int waiters = 1) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) {
        return ::testing::AssertionFailure() << "still waiting after 10 s of real time";
      }
      if (clock.waitForWaiters(waiters, std::chrono::milliseconds(5))) {
        clock.advance(step);
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Cancels the record's run as the cancel action does: the record first,
  // then the run's cancel function.
  void cancel(const std::string& id) {
    if (const std::optional<DeploymentRecord> stored = testing::storedRecord(state(), id)) {
      RecordStore::Edit edit(state());
      const Time now = edit.now();
      edit.commit(id, cancelDeployment(now), OnWriteFailure::Keep).ignoreError();
    }
    testing::cancelRun(runs(), id);
  }

  FakeBridge fake;
  ManualClock clock;
  TempDir data;
  std::unique_ptr<Server> server;
};

}  // namespace nbx::testing
