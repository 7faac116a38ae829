// Records an earlier process of the service left in progress get a run again
// at start-up, against the fake bridge on a manual clock: nothing they show
// goes back, and a record resumed too often ends with the reason.
#include "nbx/pipeline/deployment_runner.h"

#include <fmt/core.h>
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

std::size_t resumeLines(const DeploymentRecord& r) {
  return static_cast<std::size_t>(
      std::ranges::count(r.Logs, std::string(kResumedLogLine), &DeploymentLog::Message));
}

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
  ASSERT_TRUE(h.fake.waitForRequests(kImageStatusRoute, 1, 10s));
  const DeploymentRecord early = h.record("d1");
  EXPECT_EQ(early.Status, DeploymentStatus::Deploying);
  EXPECT_EQ(early.Stage, "transferring");
  EXPECT_EQ(early.Progress, 40);
  EXPECT_EQ(early.StartedAt, left.StartedAt);
  EXPECT_EQ(resumeLines(early), 1u);
  EXPECT_TRUE(testing::hasRun(h.runs(), "d1"));

  h.fake.answer(kImageStatusRoute, {});
  h.fake.releaseHangs();
  std::int64_t lowest = 100;
  ASSERT_TRUE(h.advanceUntil([&] {
    const DeploymentRecord now = h.record("d1");
    lowest = std::min(lowest, now.Progress);
    return isFinalStatus(now.Status);
  }));
  testing::waitForRuns(h.runner());
  const DeploymentRecord done = h.record("d1");
  EXPECT_EQ(done.Status, DeploymentStatus::Succeeded) << done.Error;
  EXPECT_GE(lowest, 40);
}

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

TEST(ResumeTest, ARunResumedThreeTimesEndsWithTheReason) {
  struct Case {
    DeploymentStatus left;
    DeploymentStatus ended;
  };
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
      left.Logs.push_back({left.StartedAt, std::string(kResumedLogLine)});
    }
    testing::insertRecord(h.state(), left);

    h.runner().resumeInterrupted();
    const DeploymentRecord ended = h.record("d1");
    EXPECT_EQ(ended.Status, c.ended);
    EXPECT_EQ(ended.Error, "服务已 3 次重启后继续部署仍未完成，不再自动继续，请重试");
    EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));
    EXPECT_TRUE(h.fake.received().empty());
  }
}

HostWork storedDownload() {
  return {.kind = HostWorkKind::Download, .jobId = "job-7", .serialNumber = ""};
}

// The run of a stored download holds the preparation gate from the start:
// another resumed record's new preparation waits until that job's step ends.
TEST(ResumeTest, TheRunOfAStoredJobTakesThePreparationGateFirst) {
  RunHarness h;
  DeploymentRecord fresh = h.queuedRecord("d1");
  DeploymentRecord downloading = h.queuedRecord("d2");
  downloading.Status = DeploymentStatus::Deploying;
  downloading.Stage = "downloading";
  downloading.Progress = 20;
  downloading.HostJob = storedDownload();
  testing::insertRecord(h.state(), fresh);
  testing::insertRecord(h.state(), downloading);
  h.fake.answer(kPrepareJobRoute, {.hang = true});

  h.runner().resumeInterrupted();
  ASSERT_TRUE(h.fake.waitForRequests(kPrepareJobRoute, 1, 10s));
  EXPECT_TRUE(h.fake.receivedFor(kImageStatusRoute).empty());
  h.fake.answer(kPrepareJobRoute, {.body = R"({"jobId":"job-7","status":"succeeded"})"});
  h.fake.releaseHangs();
  // d1 waits for the gate on the clock: while both runs live, time moves only
  // when both wait, or d2's steps would see it leap while they work.
  ASSERT_TRUE(h.advanceUntil(
      [&] { return isFinalStatus(h.record("d1").Status) || isFinalStatus(h.record("d2").Status); },
      500ms, 2));
  ASSERT_TRUE(h.advanceUntil([&] {
    return isFinalStatus(h.record("d1").Status) && isFinalStatus(h.record("d2").Status);
  }));
  testing::waitForRuns(h.runner());
  EXPECT_EQ(h.record("d1").Status, DeploymentStatus::Succeeded) << h.record("d1").Error;
  EXPECT_EQ(h.record("d2").Status, DeploymentStatus::Succeeded) << h.record("d2").Error;
  // The stored job was followed, not started again; only d1 asked for a new one.
  EXPECT_TRUE(h.fake.receivedFor(kPrepareJobRoute).front().path.ends_with("/job-7"));
  EXPECT_EQ(h.fake.receivedFor(kPrepareRoute).size(), 1u);
  EXPECT_FALSE(h.record("d2").HostJob.has_value());
}

// Nothing runs on the host for a record no run follows: a record given up
// after too many resumes, or left alone with resuming switched off, has its
// stored job cancelled.
TEST(ResumeTest, AStoredJobThatGetsNoRunIsCancelled) {
  const std::string cancelRoute = "POST /artifacts/prepare/{job}/cancel";
  for (const bool resumeOn : {true, false}) {
    SCOPED_TRACE(resumeOn ? "resumed too often" : "resuming switched off");
    RunHarness h;
    DeploymentRecord left = h.queuedRecord();
    left.Status = DeploymentStatus::Deploying;
    left.Stage = "downloading";
    left.HostJob = storedDownload();
    for (int i = 0; i < kMaxResumes; ++i) {
      left.Logs.push_back({left.StartedAt, std::string(kResumedLogLine)});
    }
    testing::insertRecord(h.state(), left);

    if (resumeOn) {
      h.runner().resumeInterrupted();
    } else {
      h.runner().cancelInterruptedHostWork();
    }
    ASSERT_TRUE(h.fake.waitForRequests(cancelRoute, 1, 10s));
    testing::waitForRuns(h.runner());
    EXPECT_TRUE(h.fake.receivedFor(cancelRoute).front().path.ends_with("/job-7/cancel"));
    const DeploymentRecord after = h.record("d1");
    EXPECT_EQ(after.Status, resumeOn ? DeploymentStatus::Failed : DeploymentStatus::Deploying);
    EXPECT_FALSE(after.HostJob.has_value());
    EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));
  }
}

// A resumed run owns its stored job from the start: ended while the host
// still cannot answer about the job, it cancels it.
TEST(ResumeTest, AResumedRunEndedWhileTheHostIsDownCancelsItsStoredJob) {
  const std::string cancelRoute = "POST /artifacts/prepare/{job}/cancel";
  RunHarness h;
  DeploymentRecord left = h.queuedRecord();
  left.Status = DeploymentStatus::Deploying;
  left.Stage = "downloading";
  left.HostJob = storedDownload();
  testing::insertRecord(h.state(), left);
  h.fake.answer(kPrepareJobRoute, {.status = 503});

  h.runner().resumeInterrupted();
  ASSERT_TRUE(h.fake.waitForRequests(kPrepareJobRoute, 1, 10s));
  h.runs().cancelAll();
  ASSERT_TRUE(h.advanceUntil([&] { return !testing::hasRun(h.runs(), "d1"); }));
  testing::waitForRuns(h.runner());
  ASSERT_FALSE(h.fake.receivedFor(cancelRoute).empty());
  EXPECT_TRUE(h.fake.receivedFor(cancelRoute).front().path.ends_with("/job-7/cancel"));
  EXPECT_TRUE(h.fake.receivedFor(kPrepareRoute).empty());
}

// The service's stop is not a cancel: the download goes on on the host, and
// the record keeps it for the next start to follow.
TEST(ResumeTest, TheServiceStopLeavesTheStoredJobRunning) {
  RunHarness h;
  h.fake.answer(kPrepareJobRoute,
                {.body = R"({"jobId":"job-1","status":"running","phase":"downloading"})"});
  testing::insertRecord(h.state(), h.queuedRecord());
  h.runner().startDeployment("d1");
  ASSERT_TRUE(h.advanceUntil([&] { return h.record("d1").HostJob.has_value(); }));

  h.server->Close();
  ASSERT_TRUE(h.advanceUntil([&] { return !testing::hasRun(h.runs(), "d1"); }));
  testing::waitForRuns(h.runner());
  EXPECT_TRUE(h.fake.receivedFor("POST /artifacts/prepare/{job}/cancel").empty());
  const DeploymentRecord kept = h.record("d1");
  EXPECT_EQ(kept.Status, DeploymentStatus::Deploying);
  ASSERT_TRUE(kept.HostJob.has_value());
  EXPECT_EQ(kept.HostJob->kind, HostWorkKind::Download);
  EXPECT_EQ(kept.HostJob->jobId, "job-1");
}

// A resumed start asks the host first: a start of this deployment that runs
// is followed to its end, and the service is not deployed again.
TEST(ResumeTest, AStartTheHostStillRunsIsFollowedNotDeployedAgain) {
  RunHarness h;
  const Time sent = h.clock.wallNow();
  const std::int64_t sentSeconds = sent.seconds().time_since_epoch().count();
  h.fake.answerSequence(
      kProgressRoute,
      {{.body = fmt::format(R"({{"serviceId":"tavu52-brisk-origin","stage":"loading_weights",)"
                            R"("status":"running","startedAt":{}}})",
                            sentSeconds + 1)},
       {.body = fmt::format(R"({{"serviceId":"tavu52-brisk-origin","stage":"completed",)"
                            R"("status":"complete","startedAt":{},"finishedAt":{}}})",
                            sentSeconds + 1, sentSeconds + 60)}});
  DeploymentRecord left = h.queuedRecord();
  left.Status = DeploymentStatus::Deploying;
  left.Stage = "loading_weights";
  left.Progress = 84;
  left.HostJob = HostWork{.kind = HostWorkKind::ServiceStart,
                          .serialNumber = std::string(testing::kFakeSerial),
                          .sentAt = sent};
  testing::insertRecord(h.state(), left);

  h.runner().resumeInterrupted();
  ASSERT_TRUE(h.advanceUntil([&] { return isFinalStatus(h.record("d1").Status); }));
  testing::waitForRuns(h.runner());
  EXPECT_EQ(h.record("d1").Status, DeploymentStatus::Succeeded) << h.record("d1").Error;
  EXPECT_TRUE(h.fake.receivedFor(kDeployRoute).empty());
  EXPECT_TRUE(h.fake.receivedFor(kPrepareRoute).empty());
  EXPECT_TRUE(h.fake.receivedFor(kImageStatusRoute).empty());
}

}  // namespace
}  // namespace nbx
