// The policy for a failed service start: its kind, its stop and its text,
// against the fake bridge on a manual clock.
#include "nbx/pipeline/failed_start.h"

#include <gtest/gtest.h>

#include "support/fake_bridge.h"
#include "support/state_peer.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridge;
using Answer = FakeBridge::Answer;

// The fake bridge is keyed by these route strings, both for the answers it is given and for the
// requests it is asked about afterwards.
constexpr std::string_view kProgressRoute = "GET /devices/{sn}/services/progress";
constexpr std::string_view kStopRoute = "POST /devices/{sn}/process/stop";

// 0 s and -2 min are whole minutes too, yet are expected in the compact form: the minutes text is
// for positive limits.
TEST(FailedStartTest, StartLimitAsText) {
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {20min, "20 分钟"}, {90s, "1m30s"}, {1500ms, "1.5s"}, {0s, "0s"}, {-2min, "-2m0s"}};
  for (const auto& [limit, want] : cases) {
    EXPECT_EQ(serviceStartTimeoutText(limit), want);
  }
}

TEST(FailedStartTest, HostProgressBelongsToThisStartOnlyWhenFinishedSinceIt) {
  // The reference moment of the cases below: 1'800'000'010 is 10 s after it and 1'799'999'970 is
  // 30 s before it.
  const Time started(std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000)), 0);
  struct Case {
    std::string name;
    HostServiceDeployStatus status;
    Time startedAt;
    bool want;
  };
  const auto finished = [](std::int64_t startedAt, std::int64_t finishedAt) {
    return HostServiceDeployStatus{
        .stage = "failed", .startedAt = startedAt, .finishedAt = finishedAt};
  };
  // The second and third cases pin the slack before our own start time: 30 s early still counts as
  // this start, 31 s does not. The older start finished 10 s before ours, inside that slack, so
  // its start time is what rules it out. A missing time on either side, the host's or ours, also
  // gives false.
  const std::vector<Case> cases = {
      {"finished during this start", finished(1'800'000'010, 1'800'000'100), started, true},
      {"started 30 s before", finished(1'799'999'970, 1'800'000'100), started, true},
      {"an older start", finished(1'799'999'969, 1'799'999'990), started, false},
      {"still running",
       {.stage = "starting", .startedAt = 1'800'000'010, .finishedAt = 1},
       started,
       false},
      {"no times", finished(0, 0), started, false},
      {"no start time of ours", finished(1'800'000'010, 1'800'000'100), Time(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serviceProgressBelongsToDeployment(c.startedAt, c.status), c.want);
  }
}

// Runs each case through failedStartKind and stopFailedStart together, then checks the returned
// error, the stop requests the bridge received and the stored record.
TEST(FailedStartTest, FailedStartIsStoppedAndExplained) {
  const Time started(std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000)), 0);
  // Started 5 s and finished 300 s after `started`, so it belongs to this start. The expected text
  // keeps only "CUDA out of memory", which shows that the leading parts of the host's error are
  // stripped.
  const std::string ownFailure =
      R"({"stage":"failed","status":"failed","startedAt":1800000005,"finishedAt":1800000300,)"
      R"("error":"external service start failed: vllm: CUDA out of memory"})";
  // Finished as well, but 100,000,000 s too early: its "old" must not appear in the text.
  const std::string olderFailure =
      R"({"stage":"failed","startedAt":1700000000,"finishedAt":1700000300,"error":"old"})";
  // How far the clock moves before the failure: nothing, past the start
  // limit, or past the run's.
  enum class Limit { None, Start, Run };
  struct Case {
    std::string name;
    Limit passed;
    bool cancelled;
    Error error;
    Answer progress;
    Answer stop;
    std::string want;
    // The record's message while the stop runs. The default fits a plain failure, the two limit
    // cases replace it, and the cancelled case never compares it.
    std::string wantStopping = "模型服务启动失败，正在停止并释放显存";
  };
  // A 404 for the progress leaves the error's own text as the reason. With an empty Error as well,
  // the detail falls back to the generic text, and nothing is appended.
  const std::vector<Case> cases = {
      {"host names the reason",
       Limit::None,
       false,
       errorf("deploy failed"),
       {.body = ownFailure},
       {},
       "模型服务启动失败，已停止服务以释放显存；CUDA out of memory"},
      {"an older start's reason is ignored",
       Limit::None,
       false,
       errorf("deploy failed"),
       {.body = olderFailure},
       {},
       "模型服务启动失败，已停止服务以释放显存；deploy failed"},
      {"the generic reason is not repeated",
       Limit::None,
       false,
       Error{},
       {.status = 404},
       {},
       "模型服务启动失败，已停止服务以释放显存"},
      {"past the start limit",
       Limit::Start,
       false,
       deadlineExceededError(),
       {.status = 404},
       {},
       "模型服务启动超过 20 分钟，已停止服务以释放显存；context deadline exceeded",
       "模型服务启动超时，正在停止并释放显存"},
      {"past the run's limit",
       Limit::Run,
       false,
       deadlineExceededError(),
       {.status = 404},
       {},
       "部署超过 6 小时，已停止服务以释放显存；context deadline exceeded",
       "部署超过 6 小时，正在停止并释放显存"},
      {"the stop fails too",
       Limit::None,
       false,
       errorf("deploy failed"),
       {.status = 404},
       {.status = 409, .body = R"({"detail":"pod unreachable"})"},
       "模型服务启动失败，已停止服务以释放显存；deploy failed；自动停止失败: pod unreachable"},
      {"cancelled by the user",
       Limit::None,
       true,
       cancelledError(),
       {.status = 404},
       {},
       "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so the stop requests counted below are this case's alone.
    FakeBridge fake;
    fake.answer(std::string(kProgressRoute), c.progress);
    fake.answer(std::string(kStopRoute), c.stop);
    testing::TempDir dir;
    ManualClock clock;
    RunRegistry runs;
    auto state = RecordStore::open((dir.path() / "deployments.json").string(), "k", clock, runs);
    ASSERT_TRUE(state.has_value());
    // The stage and progress are set to recognisable values, to tell what the policy changes from
    // what it must leave alone.
    DeploymentRecord record{.ID = "d1",
                            .Status = DeploymentStatus::Deploying,
                            .Stage = "compiling_kernels",
                            .Progress = 95};
    testing::insertRecord(*(*state), record);
    const HostBridge bridge(fake.url());
    auto [run, cancelRun] = Context::background(clock).withTimeout(6h);
    // Derived from the run's token, as in a real start, so cancelling the run ends this one too.
    auto [start, cancelStart] = run.withTimeout(20min);
    if (c.passed == Limit::Start) {
      // Landing exactly on the limit is enough to end the token.
      clock.advance(20min);
    } else if (c.passed == Limit::Run) {
      // This passes the start's 20 minutes as well, so the case also proves that the run's limit
      // wins when both tokens have ended.
      clock.advance(6h);
    }
    if (c.cancelled) {
      cancelRun();
    }
    // FailedStart holds a reference to the target, so it is a named local that outlives the call.
    const ServiceTarget target{
        .recordID = "d1", .serial = "R5K-0001", .userID = "u1", .runCtx = run};
    const RunError failed =
        stopFailedStart(**state, bridge, {.target = target, .sentAt = started, .startLimit = 20min},
                        {.kind = failedStartKind(run, start, c.error), .error = c.error});
    EXPECT_EQ(failed.error.text, c.want);
    // A stop answer left at its defaults has status 200 and counts as a stop that worked.
    EXPECT_EQ(failed.serviceStop, c.cancelled            ? ServiceStop::NotTried
                                  : c.stop.status == 200 ? ServiceStop::Stopped
                                                         : ServiceStop::Failed);
    const DeploymentRecord after = *testing::storedRecord(*(*state), "d1");
    const auto stops = fake.receivedFor(std::string(kStopRoute));
    if (c.cancelled) {
      EXPECT_TRUE(stops.empty());
      EXPECT_EQ(after.Stage, "compiling_kernels");
    } else {
      // Exactly one request also in the 409 case: that refusal is not sent again.
      ASSERT_EQ(stops.size(), 1u);
      EXPECT_EQ(stops[0].body, R"({"packageIds":["tavu52-brisk-origin"]})");
      EXPECT_EQ(after.Stage, "stopping");
      EXPECT_EQ(after.Message, c.wantStopping);
      // Showing the stop changes the stage and message but keeps the progress the start had
      // reached.
      EXPECT_EQ(after.Progress, 95);
    }
  }
}

}  // namespace
}  // namespace nbx
