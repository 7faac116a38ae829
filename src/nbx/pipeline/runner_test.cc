// Records an earlier process of the service left in progress get a run again
// at start-up, against the fake bridge on a manual clock: nothing they show
// goes back, and a record resumed too often ends with the reason.
#include "nbx/pipeline/runner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "nbx/records/transitions.h"
#include "support/run_harness.h"
#include "support/state_peer.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using namespace testing::routes;
using testing::RunHarness;

// Counts log lines whose whole message equals kResumedLogLine, whatever their time.
std::size_t resumeLines(const DeploymentRecord& r) {
  return static_cast<std::size_t>(
      std::ranges::count(r.Logs, std::string(kResumedLogLine), &DeploymentLog::Message));
}

// The run is looked at twice: held at its first image status request, where stage and progress
// must still be the old ones, and then through to its end.
TEST(ResumeTest, ADeploymentLeftTransferringGoesOnAndNothingGoesBack) {
  RunHarness h;
  DeploymentRecord left = h.queuedRecord();
  left.Status = DeploymentStatus::Deploying;
  left.Stage = "transferring";
  left.Message = "网盘 → 算力舱：传输运行镜像";
  left.Progress = 40;
  testing::insertRecord(h.state(), left);
  // Held at the host's first answer, after the run's own early steps.
  h.fake.answer(kImageStatusRoute, {.hang = true});

  h.runner().resumeInterrupted();
  // The run works on another thread, so the record is read only once its request has arrived.
  ASSERT_TRUE(h.fake.waitForRequests(kImageStatusRoute, 1, 10s));
  const DeploymentRecord early = h.record("d1");
  EXPECT_EQ(early.Status, DeploymentStatus::Deploying);
  EXPECT_EQ(early.Stage, "transferring");
  EXPECT_EQ(early.Progress, 40);
  EXPECT_EQ(early.StartedAt, left.StartedAt);
  EXPECT_EQ(resumeLines(early), 1u);
  EXPECT_TRUE(testing::hasRun(h.state(), "d1"));

  // The new answer is set before the held request is let go; the other way round, a request in
  // between could hang again.
  h.fake.answer(kImageStatusRoute, {});
  h.fake.releaseHangs();
  // Starts at the top of the scale and keeps the smallest progress seen. A run that fell from 40
  // to 5 on its way to 100 would leave 5 here and fail the last check.
  std::int64_t lowest = 100;
  ASSERT_TRUE(h.advanceUntil([&] {
    const DeploymentRecord now = h.record("d1");
    lowest = std::min(lowest, now.Progress);
    return isFinalStatus(now.Status);
  }));
  // The record can be final shortly before its run has returned.
  testing::waitForRuns(h.runner());
  const DeploymentRecord done = h.record("d1");
  EXPECT_EQ(done.Status, DeploymentStatus::Succeeded) << done.Error;
  EXPECT_GE(lowest, 40);
}

// A Starting record must go through startRestart, not startDeployment. The missing prepare request
// is what tells the two apart, since both end in Succeeded.
TEST(ResumeTest, AStartingServiceIsStartedAgain) {
  RunHarness h;
  DeploymentRecord left = h.queuedRecord();
  left.Status = DeploymentStatus::Starting;
  left.Stage = "loading_weights";
  left.Progress = 84;
  testing::insertRecord(h.state(), left);

  h.runner().resumeInterrupted();
  ASSERT_TRUE(h.advanceUntil([&] { return isFinalStatus(h.record("d1").Status); }));
  testing::waitForRuns(h.runner());
  const DeploymentRecord done = h.record("d1");
  EXPECT_EQ(done.Status, DeploymentStatus::Succeeded) << done.Error;
  EXPECT_EQ(resumeLines(done), 1u);
  EXPECT_TRUE(h.fake.receivedFor(kPrepareRoute).empty()) << "a restart prepares nothing";
}

// A record that has used up its resumes is closed within resumeInterrupted itself, and no run is
// started for it.
TEST(ResumeTest, ARunResumedThreeTimesEndsWithTheReason) {
  struct Case {
    DeploymentStatus left;
    DeploymentStatus ended;
  };
  // The end depends on what was interrupted: a deployment fails, while a restart goes back to
  // Stopped.
  const Case cases[] = {
      {DeploymentStatus::Deploying, DeploymentStatus::Failed},
      {DeploymentStatus::Starting, DeploymentStatus::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(statusWord(c.left));
    RunHarness h;
    DeploymentRecord left = h.queuedRecord();
    left.Status = c.left;
    // A resume of an earlier run does not count.
    left.Logs.push_back({Time(left.StartedAt.seconds() - std::chrono::seconds(1), 0),
                         std::string(kResumedLogLine)});
    for (int i = 0; i < kMaxResumes; ++i) {
      // Stamped with the very moment the run started, which still counts as part of this run.
      left.Logs.push_back({left.StartedAt, std::string(kResumedLogLine)});
    }
    testing::insertRecord(h.state(), left);

    h.runner().resumeInterrupted();
    // Read without waiting or moving the clock, since no run has to finish first.
    const DeploymentRecord ended = h.record("d1");
    EXPECT_EQ(ended.Status, c.ended);
    EXPECT_EQ(ended.Error, "服务已 3 次重启后继续部署仍未完成，不再自动继续，请重试");
    EXPECT_FALSE(testing::hasRun(h.state(), "d1"));
    EXPECT_TRUE(h.fake.received().empty());
  }
}

}  // namespace
}  // namespace nbx
