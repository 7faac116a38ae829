// The device list, its cache and pod resolution, against the fake bridge.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "nbx/devices/device_resolution.h"
#include "support/fake_bridge.h"
#include "support/service.h"
#include "support/state_peer.h"

namespace nbx {
namespace {

using testing::Call;
using testing::FakeBridge;
using testing::TestService;
using namespace std::chrono_literals;

// Sent repeatedly under one identity, so that a later listing can fall back on the list an earlier
// one left behind.
const Call kListAsU1{"GET", "/api/v1/devices", {{"X-NB-User-ID", "u1"}}};

// A and C pass the model filter and B does not. "R5000 Pro" shows that the supported name may be a
// part of the model, and "my DORA" that capitals do not matter. C also has no agentPort and
// carries a lastError, to show how optional members are written.
constexpr std::string_view kThreePods =
    R"([{"serialNumber":"A","name":"a","model":"R5000 Pro","ip":"10.0.0.2","agentPort":1,"online":true},)"
    R"({"serialNumber":"B","name":"","model":"Mac","ip":"10.0.0.3","online":true},)"
    R"({"serialNumber":"C","name":"c","model":"my DORA","ip":"fe80::1","online":false,"lastError":"gone"}])";

// Puts a record straight into the server's state instead of sending a create request, which lets a
// test choose any user and status.
void addRecord(Server& server, std::string id, std::string serial, std::string user,
               std::string_view status) {
  DeploymentRecord r;
  r.ID = std::move(id);
  r.SerialNumber = std::move(serial);
  r.UserID = std::move(user);
  // The word is turned into the status through the second argument, so this check also fills the
  // record. An unknown word fails the test, but the record is still inserted.
  EXPECT_TRUE(statusOfWord(status, r.Status));
  testing::insertRecord(server.state(), std::move(r));
}

TEST(DevicesTest, ListsSupportedPodsInOrderWithReadinessAndAccessibility) {
  FakeBridge fake;
  fake.answer("GET /devices", {.body = std::string(kThreePods)});
  TestService service(fake.url());
  // For u1, the stopped record makes C ready. A stays not ready, because its succeeded record
  // belongs to u2 and u1's own record there has failed.
  addRecord(service.server(), "r1", "C", "u1", "stopped");
  addRecord(service.server(), "r2", "A", "u2", "succeeded");  // another user's
  addRecord(service.server(), "r3", "A", "u1", "failed");
  const HttpClientResponse r = service.send(kListAsU1);
  ASSERT_EQ(r.status, 200);
  // The whole text is compared. Port 8005 is added to both pods, C has no agentPort since the
  // bridge sent none, and A has no lastError. The bridge's order is kept with B left out.
  EXPECT_EQ(r.body,
            R"([{"serialNumber":"A","name":"a","model":"R5000 Pro","ip":"10.0.0.2","port":8005,)"
            R"("agentPort":1,"online":true,"modelReady":false},)"
            R"({"serialNumber":"C","name":"c","model":"my DORA","ip":"fe80::1","port":8005,)"
            R"("online":false,"modelReady":true,"lastError":"gone"}])"
            "\n");
  EXPECT_EQ(fake.receivedFor("GET /devices").at(0).headers.get("X-NB-User-ID"), "u1");
  RecordStore& state = service.server().state();
  EXPECT_FALSE(testing::storedRecord(state, "r1")->Accessible);  // stopped on an offline pod
  EXPECT_FALSE(testing::storedRecord(state, "r3")->Accessible);  // failed records are left alone
}

TEST(DevicesTest, NoSupportedPodGivesAnEmptyList) {
  FakeBridge fake;
  // The one pod is filtered out by its model. The answer still has to be an array, not null.
  fake.answer("GET /devices", {.body = R"([{"serialNumber":"B","model":"Mac"}])"});
  TestService service(fake.url());
  const HttpClientResponse r = service.send(kListAsU1);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
}

TEST(DevicesTest, BridgeFailureFallsBackToTheLastListOrAnswers502) {
  FakeBridge fake;
  // The first failure comes before any good listing, so there is nothing to fall back on and the
  // bridge's status is reported.
  fake.answer("GET /devices", {.status = 503});
  TestService service(fake.url());
  const HttpClientResponse first = service.send(kListAsU1);
  EXPECT_EQ(first.status, 502);
  EXPECT_EQ(first.body, "{\"error\":\"device host returned 503 Service Unavailable\"}\n");

  fake.answer("GET /devices", {.body = std::string(kThreePods)});
  ASSERT_EQ(service.send(kListAsU1).status, 200);
  // Added after the good listing, at which time A was not ready. A readiness stored with the
  // cached list would still say false.
  addRecord(service.server(), "r1", "A", "u1", "stopped");
  fake.answer("GET /devices", {.status = 500});
  const HttpClientResponse cached = service.send(kListAsU1);
  ASSERT_EQ(cached.status, 200);
  const nlohmann::json list = nlohmann::json::parse(cached.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["online"], true);
  EXPECT_EQ(list[0]["modelReady"], true);  // recomputed from the records
  EXPECT_TRUE(testing::storedRecord(service.server().state(), "r1")->Accessible);
}

TEST(DevicesTest, HangingBridgeDoesNotDelayHealth) {
  FakeBridge fake;
  fake.answer("GET /devices", {.hang = true});
  TestService service(fake.url());
  // The listing blocks until the bridge lets go, so it needs a thread of its own.
  auto listing = std::async(std::launch::async, [&] { return service.send(kListAsU1); });
  // Without this wait health could answer before the listing reached the bridge, and the test
  // would prove nothing.
  ASSERT_TRUE(fake.waitForRequests("GET /devices", 1, 10s));
  // The listing is still held by the bridge; health answers regardless.
  const HttpClientResponse health = service.send({"GET", "/api/v1/health"});
  EXPECT_EQ(health.status, 200);
  // A wait of zero only polls. The timeout shows that the listing was still open after health had
  // answered.
  EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout);
  fake.releaseHangs();
  // The released request brings no usable list and no earlier one exists, hence the 502.
  EXPECT_EQ(listing.get().status, 502);
}

TEST(DevicesTest, ResolutionRefreshesOnceAndReportsEachFailure) {
  FakeBridge fake;
  fake.answer("GET /devices", {.body = std::string(kThreePods)});
  TestService service(fake.url());
  // Resolution is called directly on the server's own bridge and cache, because the kind of a
  // failure is checked along with its text.
  const HostBridge& bridge = service.server().bridge();
  DeviceCache& devices = service.server().devices();
  const Context ctx = Context::background();
  const auto resolve = [&](std::string_view identity, const std::vector<std::string>& serials) {
    return resolveDeploymentDevices(ctx, bridge, devices, identity, serials);
  };

  // Nothing is cached for u1 yet, so the serials trigger a refresh. It brings A but neither X nor
  // Y, and the error names X, the first one missing.
  auto both = resolve("u1", {"A", "X", "Y"});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().kind, DeviceResolutionError::Kind::NotBound);
  EXPECT_EQ(both.error().error.text, "算力舱 X 未绑定或不受支持");
  EXPECT_EQ(fake.receivedFor("GET /devices").size(), 1u);  // one refresh for both missing pods

  // C is found in the cached list but is offline. The message uses its name, "c", not its serial
  // "C".
  auto offline = resolve("u1", {"A", "C"});
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().kind, DeviceResolutionError::Kind::Offline);
  EXPECT_EQ(offline.error().error.text, "算力舱 c 当前离线");
  EXPECT_EQ(fake.receivedFor("GET /devices").size(), 1u);  // both were cached

  auto found = resolve("u1", {"A"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->at(0).ip, "10.0.0.2");

  // u2 has no cached list, and the one held for u1 does not serve it although it contains A. The
  // refresh therefore runs and fails. Its message carries the HTTP status but not the detail from
  // the bridge's body.
  fake.answer("GET /devices", {.status = 500, .body = R"({"detail":"host down"})"});
  auto refreshFailed = resolve("u2", {"A"});
  ASSERT_FALSE(refreshFailed.has_value());
  EXPECT_EQ(refreshFailed.error().kind, DeviceResolutionError::Kind::RefreshFailed);
  EXPECT_EQ(refreshFailed.error().error.text,
            "刷新已绑定算力舱失败: device host returned 500 Internal Server Error");
}

TEST(DevicesTest, SingleResolutionNeedsAUsableLanAddress) {
  FakeBridge fake;
  fake.answer(
      "GET /devices",
      {.body = R"([{"serialNumber":"H","name":" ","model":"R5000","ip":"pod.local","online":true},)"
               R"({"serialNumber":"O","name":"  ","model":"R5000","ip":"10.0.0.9","online":false},)"
               R"({"serialNumber":"V6","model":"R5000","ip":"fd00::2","online":true}])"});
  TestService service(fake.url());
  const Context ctx = Context::background();
  const auto resolve = [&](std::string_view serial) {
    // This variant reports a failure without a kind, so the cases are told apart by their text.
    return resolveDeploymentDevice(ctx, service.server().bridge(), service.server().devices(), "u",
                                   serial);
  };
  const Result<Device> host = resolve("H");
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error().text, "算力舱没有可用 LAN IP");
  const Result<Device> offline = resolve("O");
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().text, "算力舱 O 当前离线");  // a blank name shows the serial
  // fd00::2 lies in IPv6's unique local range and counts as a LAN address. The pod has no name,
  // which does not matter when it resolves.
  EXPECT_TRUE(resolve("V6").has_value());
}

}  // namespace
}  // namespace nbx
