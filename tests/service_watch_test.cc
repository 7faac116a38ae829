// The watch of deployed models through the real server against the fake
// bridge, on a manual clock the tests move from probe to probe: a model that
// stops answering turns the record unhealthy and is restarted after its
// limit, at most three times a day; a user's stop ends the watch; a start of
// the service knows nothing of the model until its first probe.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "nbx/records/transitions.h"
#include "nbx/server.h"
#include "support/api_fixture.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using namespace testing::routes;
using testing::Api;
using testing::eventually;
using Answer = testing::FakeBridge::Answer;
using nlohmann::json;

const Answer kModelAnswers{.body = json{{"healthy", true},
                                  {"statusCode", 200},
                                  {"body", R"({"object":"list","data":[{"id":"tavu"}]})"}}
                                 .dump()};
const Answer kModelSilent{.body =
                              json{{"healthy", false}, {"statusCode", 503}, {"body", ""}}.dump()};
const Answer kContainerUnhealthy{.body = json{{"serviceId", "tavu52-brisk-origin"},
                                        {"stage", "ready"},
                                        {"state", "running"},
                                        {"health", "unhealthy"}}
                                       .dump()};

// A succeeded record of the fake's pod, its model not asked yet.
void insertSucceeded(Api& api, std::vector<Time> autoRestarts = {}) {
  DeploymentRecord r = api.insert("d1", "succeeded", "ready");
  r.Message = "部署成功";
  r.ServiceHealth = ServiceVerdict::Unknown;
  r.AutoRestarts = std::move(autoRestarts);
  testing::insertRecord(api.state(), r);
}

// Moves the clock to the watch's next probe, and waits until the record
// shows it (or has left "succeeded").
::testing::AssertionResult nextProbe(Api& api) {
  if (!api.clock.waitForWaiters(1, std::chrono::milliseconds(10000))) {
    return ::testing::AssertionFailure() << "the watch does not wait";
  }
  api.clock.advance(30s);
  const Time probed = api.clock.wallNow();
  return eventually([&] {
    const DeploymentRecord r = api.record("d1");
    return r.ServiceCheckedAt == probed || r.Status != DeploymentStatus::Succeeded;
  });
}

bool logged(const DeploymentRecord& r, std::string_view line) {
  return std::ranges::any_of(r.Logs, [&](const DeploymentLog& l) { return l.Message == line; });
}

// Two failed probes turn the record unhealthy, with the cause; 20 minutes
// on, the model is stopped and deployed again, and the record, succeeded
// again, is watched anew.
TEST(ServiceWatchTest, AModelThatStopsAnsweringIsRestartedAndComesBack) {
  Api api;
  insertSucceeded(api);
  api.fake.answer(kHealthRoute, kModelSilent);
  api.fake.answer(kProgressRoute, kContainerUnhealthy);
  api.service.server().runner().startWatching();

  ASSERT_TRUE(nextProbe(api));
  EXPECT_EQ(api.record("d1").ServiceHealth, ServiceVerdict::Unknown);  // once changes nothing
  ASSERT_TRUE(nextProbe(api));
  DeploymentRecord r = api.record("d1");
  EXPECT_EQ(r.ServiceHealth, ServiceVerdict::Unhealthy);
  EXPECT_EQ(r.Status, DeploymentStatus::Succeeded);
  EXPECT_EQ(r.Message, "AI 模型服务无响应：模型服务未通过健康检查");
  EXPECT_EQ(r.Logs.back().Message, "模型服务无响应：模型服务未通过健康检查");
  EXPECT_TRUE(r.ServiceUnhealthySince.has_value());
  // The event follows the change it tells.
  EXPECT_TRUE(eventually([&] { return api.log.linesWith("event=unhealthy").size() == 1; }));

  for (int probe = 0; probe < 45 && api.record("d1").Status == DeploymentStatus::Succeeded;
       ++probe) {
    ASSERT_TRUE(nextProbe(api));
  }
  r = api.record("d1");
  EXPECT_NE(r.Status, DeploymentStatus::Succeeded);
  EXPECT_TRUE(logged(r, "正在自动重启 AI 模型（第 1 次）"));
  EXPECT_EQ(api.fake.receivedFor(kStopRoute).size(), 1u);
  // The event follows the change it tells.
  EXPECT_TRUE(eventually([&] { return api.log.linesWith("event=healing").size() == 1; }));

  api.fake.answer(kHealthRoute, kModelAnswers);
  EXPECT_TRUE(eventually([&] {
    if (api.clock.waitForWaiters(1, std::chrono::milliseconds(1))) {
      api.clock.advance(1s);
    }
    return api.record("d1").Status == DeploymentStatus::Succeeded;
  }));
  r = api.record("d1");
  EXPECT_EQ(r.ServiceHealth, ServiceVerdict::Unknown);
  EXPECT_EQ(r.Message, "部署成功");
  EXPECT_EQ(r.AutoRestarts.size(), 1u);
}

// The user's stop during an unhealthy spell ends the watch: no probe and no
// restart follow.
TEST(ServiceWatchTest, AUserStopEndsTheWatch) {
  Api api;
  insertSucceeded(api);
  api.fake.answer(kHealthRoute, kModelSilent);
  api.service.server().runner().startWatching();
  ASSERT_TRUE(nextProbe(api));
  ASSERT_TRUE(nextProbe(api));
  ASSERT_EQ(api.record("d1").ServiceHealth, ServiceVerdict::Unhealthy);

  const HttpClientResponse stopped = api.service.send(
      {.method = "POST",
       .path = "/api/v1/deployments/d1/stop",
       .headers = {{"X-NB-User-ID", std::string(testing::kUser)}}});
  EXPECT_EQ(stopped.status, 200);
  EXPECT_FALSE(json::parse(stopped.body).contains("serviceHealth"));
  const std::size_t probes = api.fake.receivedFor(kHealthRoute).size();
  for (int i = 0; i < 60; ++i) {
    if (api.clock.waitForWaiters(1, std::chrono::milliseconds(20))) {
      api.clock.advance(30s);
    }
  }
  EXPECT_EQ(api.fake.receivedFor(kHealthRoute).size(), probes);
  EXPECT_EQ(api.fake.receivedFor(kStopRoute).size(), 1u);
  EXPECT_EQ(api.record("d1").Status, DeploymentStatus::Stopped);
}

// A model restarted three times in 24 hours is not restarted a fourth time:
// the record says so once.
TEST(ServiceWatchTest, NoMoreThanThreeRestartsADay) {
  Api api;
  const Time now = api.clock.wallNow();
  const auto hoursAgo = [&](int h) {
    return Time(now.seconds() - std::chrono::hours(h), now.nanos());
  };
  insertSucceeded(api, {hoursAgo(3), hoursAgo(2), hoursAgo(1)});
  api.fake.answer(kHealthRoute, kModelSilent);
  api.service.server().runner().startWatching();
  for (int probe = 0; probe < 50; ++probe) {
    ASSERT_TRUE(nextProbe(api));
  }
  const DeploymentRecord r = api.record("d1");
  EXPECT_EQ(r.Status, DeploymentStatus::Succeeded);
  EXPECT_EQ(std::ranges::count_if(
                r.Logs, [](const DeploymentLog& l) { return l.Message == kAutoRestartLimitLine; }),
            1);
  EXPECT_TRUE(api.fake.receivedFor(kStopRoute).empty());
  // The event follows the change it tells.
  EXPECT_TRUE(eventually([&] { return api.log.linesWith("event=heal_limit").size() == 1; }));
}

// After a start of the service the model's state is unknown, whatever the
// file said, until the first probe gives a verdict.
TEST(ServiceWatchTest, AStartOfTheServiceKnowsNothingUntilTheFirstProbe) {
  Api api;
  insertSucceeded(api);
  {
    RecordStore::Edit edit(api.state());
    edit.commit("d1",
                showServiceVerdict(ServiceVerdict::Unhealthy, "AI 模型服务无响应：模型服务已退出",
                                   edit.now(), "", edit.now()),
                OnWriteFailure::Restore)
        .ignoreError();
  }
  testing::TempDir data;
  std::filesystem::copy_file(api.service.data().path() / std::string(kRecordFileName),
                             data.path() / std::string(kRecordFileName));
  auto restarted = NewServer(api.fake.url(), data.path().string(), api.clock);
  ASSERT_TRUE(restarted.has_value()) << restarted.error().text;
  DeploymentRecord r = testing::storedRecord((*restarted)->state(), "d1").value();
  EXPECT_EQ(r.ServiceHealth, ServiceVerdict::Unknown);
  EXPECT_EQ(r.Message, "部署成功");
  EXPECT_FALSE(r.ServiceUnhealthySince.has_value());

  (*restarted)->runner().startWatching();
  ASSERT_TRUE(api.clock.waitForWaiters(1, std::chrono::milliseconds(10000)));
  api.clock.advance(30s);
  EXPECT_TRUE(eventually([&] {
    return testing::storedRecord((*restarted)->state(), "d1")->ServiceHealth ==
           ServiceVerdict::Healthy;
  }));
}

}  // namespace
}  // namespace nbx
