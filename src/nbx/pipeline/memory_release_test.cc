// The memory line after a stop of the model service, against the fake bridge
// on a manual clock.
#include "nbx/pipeline/memory_release.h"

#include <gtest/gtest.h>

#include "support/clock_driver.h"
#include "support/fake_bridge.h"
#include "support/state_peer.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridge;
using Answer = FakeBridge::Answer;

// Checks the one log line that confirmMemoryReleased() leaves on a stopped record, and the cases
// where it must leave none. Each test builds a Stopped fixture, scripts the pod's status and
// resource answers on its fake bridge, calls check() and reads the record's log back from the
// store. Where the check has to wait between questions, the clock is driven from outside; the
// other tests leave it still.
constexpr std::string_view kStatusRoute = "GET /devices/{sn}/process/status";
constexpr std::string_view kResourcesRoute = "GET /devices/{sn}/resources";

// The model service is listed with 126.7 GB, so the check keeps asking.
const Answer kHeld{
    .body = R"({"ollamaPs":[],"services":{"tavu52-brisk-origin":{"memoryUsage":126700000000}}})"};
// Another service holds 6 GB, but the model service is not listed, which counts as holding
// nothing.
const Answer kFree{.body = R"({"ollamaPs":[],"services":{"tavu3tts":{"memoryUsage":6000000000}}})"};
// Main memory is 1 byte, so a line built from it instead of the video memory would be plainly
// different.
const Answer kVideoMemory{
    .body = R"({"memoryTotalBytes":1,"memoryUsedBytes":0,"memoryAvailableBytes":1,)"
            R"("vramTotalBytes":137400000000,"vramUsedBytes":6000000000,)"
            R"("vramAvailableBytes":131400000000,"capturedAt":1})"};

// A stopped record "d1" in a state on a manual clock, and the fake bridge.
struct Stopped {
  FakeBridge fake;
  testing::TempDir dir;
  ManualClock clock;
  RunRegistry runs;
  // Members are initialised in the order they are declared: the directory, clock and run registry
  // must stand above the store that is opened with them.
  std::unique_ptr<RecordStore> state =
      RecordStore::open((dir.path() / "deployments.json").string(), "k", clock, runs).value();
  const HostBridge bridge{fake.url()};

  // No start time is set, which matches the empty one check() passes; the two must agree or the
  // check returns at once.
  Stopped() { testing::insertRecord(*state, {.ID = "d1", .Status = DeploymentStatus::Stopped}); }

  void check(const Context& ctx) {
    confirmMemoryReleased(ctx, bridge, *state,
                          {.id = "d1", .serial = "R5K-0001", .userID = "u1", .startedAt = {}});
  }
  std::vector<DeploymentLog> logs() { return testing::storedRecord(*state, "d1")->Logs; }
};

TEST(MemoryReleaseTest, OneLineSaysWhatTheStopLeft) {
  struct Case {
    std::string name;
    std::vector<Answer> status;
    Answer resources;
    std::string want;
    std::size_t asks;
  };
  // Questions go out at 0, 2, ... 28 s, which makes 15; the next would fall on the 30 s limit and
  // is not sent. A 404 is final after one question, a 503 is asked again.
  const std::vector<Case> cases = {
      {"free at once, video memory",
       {kFree},
       kVideoMemory,
       "显存已释放：算力舱可用显存 131.4 / 137.4 GB",
       1},
      {"free after two asks, memory only",
       {kHeld, kHeld, kFree},
       {},
       "显存已释放：算力舱可用显存 128.8 / 137.4 GB",
       3},
      {"a busy host is asked again",
       {{.status = 503}, kFree},
       kVideoMemory,
       "显存已释放：算力舱可用显存 131.4 / 137.4 GB",
       2},
      {"still held after 30 s", {kHeld}, {}, "显存仍被占用：模型服务占用 126.7 GB", 15},
      {"figures that cannot be read",
       {{.status = 404}},
       {},
       "无法确认显存：process status host returned 404 Not Found",
       1},
      {"busy until the end",
       {{.status = 503}},
       {},
       "无法确认显存：process status host returned 503 Service Unavailable",
       15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stopped s;
    s.fake.answerSequence(std::string(kStatusRoute), c.status);
    // An empty body means the case relies on the fake's own resource answer.
    if (!c.resources.body.empty()) {
      s.fake.answer(std::string(kResourcesRoute), c.resources);
    }
    testing::runOnManualClock(s.clock, 1s, [&] { s.check(Context::background(s.clock)); });
    const std::vector<DeploymentLog> logs = s.logs();
    // Exactly one line, however many questions were asked.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].Message, c.want);
    EXPECT_EQ(s.fake.receivedFor(std::string(kStatusRoute)).size(), c.asks);
  }
}

// The service that runs once the record started again is not the one that
// was stopped: nothing is asked or written.
TEST(MemoryReleaseTest, ARecordThatStartedAgainGetsNoLine) {
  const Time later(std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000)), 0);
  // One pair changes only the start time, the other only the status: either alone is enough to end
  // the check.
  for (const auto& [status, startedAt] : {std::pair{DeploymentStatus::Stopped, later},
                                          std::pair{DeploymentStatus::Starting, Time()}}) {
    Stopped s;
    testing::insertRecord(*s.state, {.ID = "d1", .Status = status, .StartedAt = startedAt});
    // Nobody moves the clock here, so the check has to return before its first wait.
    s.check(Context::background(s.clock));
    EXPECT_TRUE(s.logs().empty());
    EXPECT_TRUE(s.fake.receivedFor(std::string(kStatusRoute)).empty());
  }
}

TEST(MemoryReleaseTest, TheServiceStopWritesNothing) {
  Stopped s;
  s.fake.answer(std::string(kStatusRoute), kHeld);
  auto [ctx, stop] = Context::background(s.clock).withCancel();
  // Cancelled before the check starts: even with memory still held, neither a finding nor an error
  // may be logged.
  stop();
  s.check(ctx);
  EXPECT_TRUE(s.logs().empty());
}

}  // namespace
}  // namespace nbx
