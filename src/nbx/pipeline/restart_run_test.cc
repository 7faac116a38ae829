// The restart of a stopped deployment against the fake bridge on a manual
// clock: no preparation, the service deployed and checked again, and a failed
// restart that leaves the record stopped with its model files.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "nbx/runtime/compose.h"
#include "support/run_harness.h"
#include "support/state_peer.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridge;
using namespace testing::routes;
using testing::RunHarness;
using Answer = FakeBridge::Answer;

// A stopped multi-concurrency preset record as the start action leaves it.
DeploymentRecord startingRecord(const RunHarness& h) {
  // The status matters most here, because the run takes up a record only while it is Starting. The
  // eight sequences come back in the expected compose document. The 96 GiB of memory is there so
  // that a failed restart can be seen to set it to zero.
  DeploymentRecord r = h.queuedRecord();
  r.Mode = "multi-concurrency";
  r.MaxNumSeqs = 8;
  r.Status = DeploymentStatus::Starting;
  r.Stage = "starting";
  r.Message = "正在启动 AI 模型";
  r.Progress = 72;
  r.MemoryUsageBytes = 96ull << 30;
  return r;
}

// A device list with one entry. Serial, online flag and address vary separately, so a case can
// break one condition of findOnlinePod and leave the other two met.
Answer devices(std::string_view serial, bool online, std::string_view ip) {
  return {.body =
              nlohmann::json::array(
                  {{{"serialNumber", serial}, {"model", "R5000"}, {"ip", ip}, {"online", online}}})
                  .dump()};
}

// Follows a restart from the Starting record to Succeeded, then checks which requests the host
// received, in order, and the compose text it was sent.
TEST(RestartRunTest, StoppedServiceStartsAgainWithoutPreparation) {
  RunHarness h;
  testing::insertRecord(h.state(), startingRecord(h));
  h.drive([&] { h.runner().runStartService("d1"); });

  const DeploymentRecord r = h.record("d1");
  EXPECT_EQ(r.Status, DeploymentStatus::Succeeded) << r.Error;
  EXPECT_EQ(r.Stage, "ready");
  EXPECT_EQ(r.Progress, 100);
  EXPECT_TRUE(r.Accessible);
  EXPECT_EQ(r.APIURL, "http://127.0.0.1:8005/v1");
  EXPECT_TRUE(r.PiAgentConfigReady);
  EXPECT_TRUE(readFile((h.data.path() / "pi-agent" / "d1-models.json").string()).has_value());
  EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));

  std::vector<std::string> requests;
  for (const FakeBridge::Received& request : h.fake.received()) {
    // Progress is polled for as long as the start lasts, so the number of those requests says
    // nothing about the steps. The remaining ones must match exactly.
    if (!request.path.ends_with("/services/progress")) {
      requests.push_back(request.method + " " + request.path);
    }
  }
  // The device list comes first because the pod's address goes into the compose document. A
  // prepare or image request in this list would mean that the restart had done a deployment's work
  // again.
  EXPECT_EQ(requests, (std::vector<std::string>{
                          "GET /model-host/v1/devices",
                          "POST /model-host/v1/devices/R5K-0001/services/deploy",
                          "POST /model-host/v1/devices/R5K-0001/services/health",
                      }));
  // The preset's eight sequences and the default context.
  const nlohmann::json deploy = nlohmann::json::parse(h.fake.receivedFor(kDeployRoute).at(0).body);
  // The address is the one the device list gives, and "/" is the storage root restartService
  // passes.
  const Result<std::string> compose =
      composeForSettings(8, 265000, "multi-concurrency", "127.0.0.1", "/");
  ASSERT_TRUE(compose.has_value());
  EXPECT_EQ(deploy["compose"], *compose);
}

// Whatever step fails, the record must end as finishStart leaves it: Stopped rather than Failed,
// with the step's error text unchanged.
TEST(RestartRunTest, FailedRestartLeavesTheRecordStopped) {
  const Answer unhealthy = {.body = R"({"healthy":false,"statusCode":503,"body":""})"};
  // The answer names no start time, so it cannot be tied to this deploy request. deployOnce
  // therefore returns the request's own error instead of waiting for a start that goes on.
  const Answer stillStarting = {.body =
                                    R"({"serviceId":"tavu52-brisk-origin","stage":"starting"})"};
  struct Case {
    std::string name;
    // Answers that replace the fake's own; a route not named here keeps its usual one.
    std::map<std::string, Answer> answers;
    std::string wantError;
  };
  // The first four cases end in findOnlinePod, before anything is deployed. In the fourth the pod
  // is online, but "pod.local" does not pass as a usable LAN address. The last two get as far as
  // the deploy and the health wait; the 20 minutes in the last error pass on the manual clock.
  const std::vector<Case> cases = {
      {"device list fails",
       {{kDevicesRoute, {.status = 502, .body = R"({"detail":"bridge offline"})"}}},
       "读取算力舱失败: device host returned 502 Bad Gateway"},
      {"pod not in the list",
       {{kDevicesRoute, devices("R5K-0002", true, "127.0.0.1")}},
       "算力舱离线或没有可用 LAN IP"},
      {"pod offline",
       {{kDevicesRoute, devices("R5K-0001", false, "127.0.0.1")}},
       "算力舱离线或没有可用 LAN IP"},
      {"pod without an address",
       {{kDevicesRoute, devices("R5K-0001", true, "pod.local")}},
       "算力舱离线或没有可用 LAN IP"},
      {"deploy fails",
       {{kDeployRoute, {.status = 500, .body = R"({"detail":"compose rejected"})"}},
        {kProgressRoute, stillStarting}},
       "模型服务启动失败，已停止服务以释放显存；compose rejected"},
      {"health check never passes",
       {{kHealthRoute, unhealthy}, {kProgressRoute, stillStarting}},
       "模型服务健康检查失败: 模型服务启动超过 20 分钟，已停止服务以释放显存；context deadline "
       "exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so neither replaced answers nor the record "d1" carry over.
    RunHarness h;
    for (const auto& [route, answer] : c.answers) {
      h.fake.answer(route, answer);
    }
    testing::insertRecord(h.state(), startingRecord(h));
    h.drive([&] { h.runner().runStartService("d1"); }, 10s);

    const DeploymentRecord r = h.record("d1");
    EXPECT_EQ(r.Status, DeploymentStatus::Stopped);
    EXPECT_EQ(r.Stage, "stopped");
    EXPECT_EQ(r.Message, "AI 模型启动失败，模型文件已保留");
    EXPECT_EQ(r.Error, c.wantError);
    EXPECT_FALSE(r.Accessible);
    // It began at 96 GiB, so zero shows that the close cleared it.
    EXPECT_EQ(r.MemoryUsageBytes, 0u);
    EXPECT_FALSE(r.FinishedAt.isZero());
    EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));
  }
}

// Only the status differs from a record that would run; stage and message still say starting. The
// refusal must come before the first host request and leave the status as it was.
TEST(RestartRunTest, OnlyAStartingRecordIsRestarted) {
  for (const std::string status : {"stopped", "canceled", "succeeded"}) {
    SCOPED_TRACE(status);
    RunHarness h;
    DeploymentRecord r = startingRecord(h);
    EXPECT_TRUE(statusOfWord(status, r.Status));
    testing::insertRecord(h.state(), r);
    h.drive([&] { h.runner().runStartService("d1"); });
    EXPECT_TRUE(h.fake.received().empty());
    EXPECT_EQ(statusWord(h.record("d1").Status), status);
    EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));
  }
}

TEST(RestartRunTest, CancelledRestartStaysCancelled) {
  RunHarness h;
  // The deploy request stays open, which keeps the run inside that step until the cancel comes.
  h.fake.answer(kDeployRoute, {.hang = true});
  testing::insertRecord(h.state(), startingRecord(h));
  // The run needs a thread of its own, since this one has to move the clock and cancel.
  auto run = std::async(std::launch::async, [&] { h.runner().runStartService("d1"); });
  // Without this wait the cancel could land in an earlier step, such as reading the device list.
  ASSERT_TRUE(h.advanceUntil([&] { return !h.fake.receivedFor(kDeployRoute).empty(); }));
  h.cancel("d1");
  // A wait of zero seconds only asks whether the run has returned, so the clock can go on moving
  // between questions.
  ASSERT_TRUE(h.advanceUntil([&] { return run.wait_for(0s) == std::future_status::ready; }));

  // finishStart leaves a record that is already final alone, so the ended run does not turn
  // Canceled into Stopped.
  EXPECT_EQ(h.record("d1").Status, DeploymentStatus::Canceled);
  EXPECT_TRUE(h.fake.receivedFor("POST /devices/{sn}/process/stop").empty());
  EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));
}

}  // namespace
}  // namespace nbx
