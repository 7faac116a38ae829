// The deploy request and its progress polls against the fake bridge, on a
// manual clock: the one-second ticks pass without real waiting.
#include "nbx/pipeline/service_deploy.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <future>

#include "base/mutex.h"
#include "base/scope_exit.h"
#include "support/clock_driver.h"
#include "support/fake_bridge.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridge;

constexpr std::string_view kProgressRoute = "GET /devices/{sn}/services/progress";

// A deploy on its own thread, with every status its callback saw.
class DeployRun {
 public:
  explicit DeployRun(FakeBridge& fake, bool withCallback = true)
      : bridge_(fake.url()), cancel_(std::get<1>(token_)) {
    ServiceProgressFn onProgress;
    if (withCallback) {
      onProgress = [this](const HostServiceDeployStatus& s) {
        MutexLock lock(mu_);
        seen_.push_back(s);
      };
    }
    result_ = std::async(std::launch::async, [this, onProgress] {
      return deployServiceWithProgress(std::get<0>(token_), bridge_, "R5K-0001", "u1", onProgress,
                                       modelServiceDeployRequest("services: {}\n"),
                                       clock_.wallNow());
    });
  }
  DeployRun(const DeployRun&) = delete;
  DeployRun& operator=(const DeployRun&) = delete;
  ~DeployRun() {
    cancel_();  // a failed assertion must not leave the deploy waiting
    if (result_.valid()) {
      result_.wait();
    }
  }

  // Lets `n` ticks pass, each once the deploy waits for it.
  ::testing::AssertionResult tick(int n) {
    for (int i = 0; i < n; ++i) {
      if (!clock_.waitForWaiters(1)) {
        return ::testing::AssertionFailure() << "the deploy never waited for tick " << i + 1;
      }
      clock_.advance(1s);
    }
    return ::testing::AssertionSuccess();
  }
  // Waits until the deploy waits for its next tick: every earlier poll and
  // hand-off has happened.
  ::testing::AssertionResult waiting() {
    if (!clock_.waitForWaiters(1)) {
      return ::testing::AssertionFailure() << "the deploy is not waiting for a tick";
    }
    return ::testing::AssertionSuccess();
  }
  void cancel() { cancel_(); }
  Result<void> result() { return result_.get(); }
  std::vector<HostServiceDeployStatus> seen() {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  ManualClock clock_;
  const HostBridge bridge_;
  const std::pair<Context, Context::CancelFn> token_ = Context::background(clock_).withCancel();
  const Context::CancelFn cancel_;
  Mutex mu_;
  std::vector<HostServiceDeployStatus> seen_ GUARDED_BY(mu_);
  std::future<Result<void>> result_;
};

// The host may date the start a request began up to 30 s before the request
// went out, never earlier.
TEST(ServiceDeployTest, AStartBelongsToTheRequestWhenItBeganAtMost30sBeforeIt) {
  const Time sentAt(std::chrono::sys_seconds(1'800'000'000s), 0);
  const std::int64_t sent = 1'800'000'000;
  struct Case {
    std::string_view name;
    Time sentAt;
    std::int64_t startedAt;
    bool want;
  };
  const Case cases[] = {
      {"29 s before", sentAt, sent - 29, true},  {"30 s before", sentAt, sent - 30, true},
      {"31 s before", sentAt, sent - 31, false}, {"after it", sentAt, sent + 5, true},
      {"no start time", sentAt, 0, false},       {"no request", Time(), sent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serviceStartBelongsTo(c.sentAt, {.startedAt = c.startedAt}), c.want);
  }
}

TEST(ServiceDeployTest, EstimatesKeepComingWhenTheHostHasNoProgress) {
  FakeBridge fake;
  fake.answer("POST /devices/{sn}/services/deploy", {.hang = true});
  fake.answer(std::string(kProgressRoute), {.status = 404, .body = "no such service"});
  DeployRun run(fake);
  ASSERT_TRUE(run.tick(3));
  ASSERT_TRUE(run.waiting());
  ASSERT_TRUE(fake.waitForRequests("POST /devices/{sn}/services/deploy", 1, 10s));
  fake.releaseHangs(400);  // the host refuses the deploy request
  const Result<void> result = run.result();
  ASSERT_FALSE(result.has_value());
  const std::vector<HostServiceDeployStatus> seen = run.seen();
  ASSERT_EQ(seen.size(), 3u);  // the last hand-off found no progress either
  for (const HostServiceDeployStatus& s : seen) {
    EXPECT_EQ(s.status, "estimated");
    EXPECT_TRUE(s.aggregateProgress);
    EXPECT_TRUE(s.estimated);
    EXPECT_EQ(s.serviceId, "");
    EXPECT_EQ(s.stage, "starting");
  }
  // Three ticks, the one after the answer, and the question whether the
  // refused request started the service all the same.
  EXPECT_EQ(fake.receivedFor(std::string(kProgressRoute)).size(), 5u);
  const std::string body = fake.receivedFor("POST /devices/{sn}/services/deploy").at(0).body;
  EXPECT_EQ(body, R"({"serviceId":"tavu52-brisk-origin","compose":"services: {}\n",)"
                  R"("forceRecreate":false,"dirOverWrite":true})");
}

TEST(ServiceDeployTest, FinishedStatusIsPassedOnOnlyAfterTheRequest) {
  FakeBridge fake;
  fake.answer("POST /devices/{sn}/services/deploy", {.hang = true});
  fake.answer(std::string(kProgressRoute),
              {.body = R"({"serviceId":"tavu52-brisk-origin","stage":"completed",)"
                       R"("status":"complete","progress":100})"});
  DeployRun run(fake);
  ASSERT_TRUE(run.tick(2));
  ASSERT_TRUE(run.waiting());
  ASSERT_TRUE(fake.waitForRequests("POST /devices/{sn}/services/deploy", 1, 10s));
  fake.releaseHangs(400);
  EXPECT_FALSE(run.result().has_value());
  const std::vector<HostServiceDeployStatus> seen = run.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].status, "estimated");  // held back while the request ran
  EXPECT_EQ(seen[1].status, "estimated");
  EXPECT_EQ(seen[2].stage, "completed");  // the one query after it returned
  // With the question whether the failed request started the service.
  EXPECT_EQ(fake.receivedFor(std::string(kProgressRoute)).size(), 4u);
}

// A deploy the host refused (503) is sent again. After any other failure
// the host may have started the service: its progress decides, and the
// request is never sent a second time.
TEST(ServiceDeployTest, AnAmbiguousFailureAsksTheHostInsteadOfDeployingAgain) {
  // The manual clock's wall time starts at 2026-01-01T00:00:00Z.
  const auto progress = [](std::string_view stage, std::int64_t startedAt, std::int64_t finishedAt,
                           std::string_view error) {
    return FakeBridge::Answer{
        .body = fmt::format(R"({{"serviceId":"tavu52-brisk-origin","stage":"{}","status":"{}",)"
                            R"("startedAt":{},"finishedAt":{},"error":"{}"}})",
                            stage, stage, startedAt, finishedAt, error)};
  };
  const FakeBridge::Answer refused{.status = 503, .body = R"({"detail":"busy"})"};
  const FakeBridge::Answer failed{.status = 500, .body = R"({"detail":"out of memory"})"};
  const FakeBridge::Answer dropped{.drop = true};
  const FakeBridge::Answer accepted{.body = "{}"};
  struct Case {
    std::string name;
    FakeBridge::Answer firstDeploy;
    std::vector<FakeBridge::Answer> progress;
    std::string wantError;  // "": deployed
    std::size_t wantDeploys;
  };
  const std::vector<Case> cases = {
      {"refused: sent again", refused, {{.status = 404}}, "", 2},
      {"500 and no start on the host", failed, {{.status = 404}}, "out of memory", 1},
      {"500 and an older start failed",
       failed,
       {progress("failed", 1700000000, 1700000100, "old")},
       "out of memory",
       1},
      {"500 and this start failed",
       failed,
       {progress("failed", 1767225601, 1767225700, "CUDA out of memory")},
       "CUDA out of memory",
       1},
      {"500 and this start completed",
       failed,
       {progress("completed", 1767225601, 1767225700, "")},
       "",
       1},
      {"answer lost while this start runs, then completes",
       dropped,
       {progress("loading_weights", 1767225601, 0, ""),
        progress("loading_weights", 1767225601, 0, ""),
        progress("completed", 1767225601, 1767225700, "")},
       "",
       1},
      {"answer lost while this start runs, then fails",
       dropped,
       {progress("loading_weights", 1767225601, 0, ""),
        progress("failed", 1767225601, 1767225700, "CUDA out of memory")},
       "CUDA out of memory",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge fake;
    fake.answerSequence("POST /devices/{sn}/services/deploy", {c.firstDeploy, accepted});
    fake.answerSequence(std::string(kProgressRoute), c.progress);
    ManualClock clock;
    const HostBridge bridge(fake.url());
    const Result<void> deployed = testing::runOnManualClock(clock, 1s, [&] {
      return deployServiceWithProgress(Context::background(clock), bridge, "R5K-0001", "u1", {},
                                       modelServiceDeployRequest("services: {}\n"),
                                       clock.wallNow());
    });
    EXPECT_EQ(deployed ? "" : deployed.error().text, c.wantError);
    EXPECT_EQ(fake.receivedFor("POST /devices/{sn}/services/deploy").size(), c.wantDeploys);
  }
}

TEST(ServiceDeployTest, CancelReturnsAtOnceWithoutAFinalHandOff) {
  FakeBridge fake;
  fake.answer("POST /devices/{sn}/services/deploy", {.hang = true});
  DeployRun run(fake);
  ASSERT_TRUE(run.tick(2));
  ASSERT_TRUE(run.waiting());
  run.cancel();
  const Result<void> result = run.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "context canceled");
  EXPECT_EQ(fake.receivedFor(std::string(kProgressRoute)).size(), 2u);
  EXPECT_EQ(run.seen().size(), 2u);
}

TEST(ServiceDeployTest, WithoutACallbackTheQueriesStillRun) {
  FakeBridge fake;
  fake.answer("POST /devices/{sn}/services/deploy", {.hang = true});
  DeployRun run(fake, /*withCallback=*/false);
  ASSERT_TRUE(run.tick(3));
  ASSERT_TRUE(run.waiting());
  EXPECT_EQ(fake.receivedFor(std::string(kProgressRoute)).size(), 3u);
  run.cancel();
  EXPECT_FALSE(run.result().has_value());
}

}  // namespace
}  // namespace nbx
