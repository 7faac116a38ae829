// The deployments API through the real front, against the fake bridge. The
// server's clock is a manual one that never moves, so a run started by an
// action stops at its first wait and the records stay where the action left
// them.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "nbx/catalog/runtime_image.h"
#include "support/api_fixture.h"
#include "support/fake_bridge.h"
#include "support/service.h"
#include "support/state_peer.h"

namespace nbx {
namespace {

using testing::Api;
using testing::Call;
using testing::kUser;
using testing::FakeBridge;
using namespace testing::routes;
using testing::TestService;
using Answer = FakeBridge::Answer;
using nlohmann::json;

// json::parse throws on text that is not JSON, so this suits only answers that carry a JSON body.
// The tests check the status alone for a 204 from a delete.
json body(const HttpClientResponse& r) { return json::parse(r.body); }

// The answer keeps the default status, which counts as 200. The list next to the services stays
// empty, so whatever a test wants the pod to run has to come in through the services object, keyed
// by service id. An empty object means that nothing runs.
Answer processStatus(const json& services) {
  return {.body = json{{"ollamaPs", json::array()}, {"services", services}}.dump()};
}

// Just the selective stop varies. The confirmation cases turn it off to see whether the server
// refuses to stop one service on a host that can't do so.
Answer capabilities(bool selectiveStop) {
  return {.body = json{{"protocolVersion", "1.0"},
                       {"artifactDownloader", "aria2"},
                       {"capabilities",
                        {{"artifactDownload", true}, {"selectiveProcessStop", selectiveStop}}}}
                      .dump()};
}

// The server tells the two apart by the key: the first id counts as this project's own service,
// while "comfy" counts as protected. Being listed is enough, since the own service uses 0 bytes
// here and still calls for confirmation. The second figure is 2 GiB, 2 * 1073741824.
const json kOwnService = {{"tavu52-brisk-origin", {{"memoryUsage", 0}}}};
const json kProtectedService = {{"comfy", {{"memoryUsage", 2147483648}}}};

// Each case sets what the pod runs and whether the host can stop single services, then sends one
// creation request. Own services need stopExisting; protected ones need stopProtected plus the set
// of ids found on the pod. A missing or wrong confirmation gives 409 and a failed check before a
// requested stop gives 502, both without a record.
TEST(DeploymentsApiTest, ConfirmationProtocol) {
  struct Case {
    std::string name;
    std::optional<Answer> processes;  // nullopt: the query fails
    bool selectiveStop;
    json request;
    int wantStatus;
    json wantBody;  // members that must match; empty: none checked
  };
  const json pod = {{"serialNumber", "R5K-0001"}};
  // Works on a copy, so the shared base request stays as it is for the other cases. For example,
  // with({{"stopExisting", true}}) yields the serial number and stopExisting together.
  const auto with = [&](json extra) {
    json request = pod;
    request.update(extra);
    return request;
  };
  const std::vector<Case> cases = {
      {"own service, not confirmed",
       processStatus(kOwnService),
       true,
       pod,
       409,
       {{"requiresConfirmation", true},
        {"reasons", {"客厅算力舱：检测到本项目已部署的模型服务：tavu52-brisk-origin"}},
        {"serialNumbers", {"R5K-0001"}}}},
      {"own service, confirmed",
       processStatus(kOwnService),
       true,
       with({{"stopExisting", true}}),
       202,
       {}},
      {"own service confirmed, host cannot stop single services",
       processStatus(kOwnService),
       false,
       with({{"stopExisting", true}}),
       409,
       {{"error", "主项目不支持按服务停止；为保护 tavu3tts，拒绝执行 stop-all"}}},
      {"protected service, not confirmed",
       processStatus(kProtectedService),
       true,
       pod,
       409,
       {{"blocked", true},
        {"requiresConfirmation", true},
        {"error", "检测到受保护的模型服务；请确认停止这些服务后再继续部署。"},
        {"reasons", {"客厅算力舱：检测到受保护的模型服务"}},
        {"blockReasons", {"客厅算力舱：检测到受保护的模型服务"}},
        {"protectedProcessIds", {"comfy"}}}},
      {"protected service confirmed exactly, repeats allowed",
       processStatus(kProtectedService),
       true,
       with({{"stopProtected", true}, {"protectedProcessIds", {"comfy", " comfy"}}}),
       202,
       {}},
      {"one confirmed id too many",
       processStatus(kProtectedService),
       true,
       with({{"stopProtected", true}, {"protectedProcessIds", {"comfy", "other"}}}),
       409,
       {{"blocked", true}}},
      {"confirmed ids while nothing runs: no capability check",
       processStatus(json::object()),
       false,
       with({{"stopProtected", true}, {"protectedProcessIds", {"comfy"}}}),
       202,
       {}},
      {"services unreadable, nothing to stop", std::nullopt, false, pod, 202, {}},
      {"services unreadable while stopping was asked",
       std::nullopt,
       true,
       with({{"stopExisting", true}}),
       502,
       {{"error",
         "重新检查算力舱服务失败，为保护现有服务未执行停止操作: process status host returned "
         "500 Internal Server Error"}}},
  };
  // A fresh server for each case matters: an accepted deployment keeps its pod busy, so the next
  // case would be refused for that reason instead of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api api;
    // A case without process data gets a plain 500. The text expected in the 502 case quotes this
    // status.
    api.fake.answer(kProcessStatusRoute, c.processes.value_or(Answer{.status = 500}));
    api.fake.answer(kCapabilitiesRoute, capabilities(c.selectiveStop));
    const HttpClientResponse r = api.call("POST", "/api/v1/deployments", c.request);
    ASSERT_EQ(r.status, c.wantStatus) << r.body;
    const json got = body(r);
    // Compares just the members a case names, so an answer may hold more. An empty wantBody is a
    // JSON null, over which the loop runs zero times.
    for (const auto& [key, want] : c.wantBody.items()) {
      EXPECT_EQ(got[key], want) << key;
    }
    // A refusal must leave no record behind, not even one marked as failed, because the client is
    // expected to send the request again with its confirmation.
    EXPECT_EQ(testing::recordCount(api.state()), c.wantStatus == 202 ? 1u : 0u);
  }
}

TEST(DeploymentsApiTest, CreateRefusesBadRequests) {
  struct Case {
    json request;
    int status;
    // "*" stands for any message: the case then checks the status alone.
    std::string error;
  };
  // Serial numbers are trimmed before they are compared: " R5K-0001" and "R5K-0001" become the
  // same value, and the error quotes the trimmed form. A blank single number counts as absent,
  // while a blank entry in the list has an error of its own.
  const std::vector<Case> cases = {
      {json::object(), 400, "serialNumber or serialNumbers is required"},
      {{{"serialNumber", "  "}}, 400, "serialNumber or serialNumbers is required"},
      {{{"serialNumbers", {"R5K-0001", "  "}}}, 400, "serialNumbers cannot contain an empty value"},
      {{{"serialNumbers", {" R5K-0001", "R5K-0001"}}},
       400,
       R"(serial number "R5K-0001" is duplicated)"},
      {{{"serialNumber", "R5K-0001"}, {"colour", "red"}}, 400, "*"},
      {{{"serialNumber", "R5K-0001"}, {"mode", "turbo"}}, 400, "*"},
      {{{"serialNumber", "NOPE"}}, 404, "算力舱 NOPE 未绑定或不受支持"},
      {{{"serialNumber", "R5K-0001"}, {"protectedProcessIds", {"a/b"}}},
       400,
       R"(invalid protected process ID "a/b")"},
  };
  // One server can serve all the cases because each request must be refused. A case that was
  // accepted by mistake would show in the record count after the loop.
  Api api;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const HttpClientResponse r = api.call("POST", "/api/v1/deployments", c.request);
    EXPECT_EQ(r.status, c.status);
    if (c.error != "*") {
      EXPECT_EQ(body(r)["error"], c.error);
    }
  }
  EXPECT_EQ(testing::recordCount(api.state()), 0u);
}

TEST(DeploymentsApiTest, CreateOnSeveralPodsAndRefusesABusyPod) {
  Api api;
  // Replaces the fixture's device list with three pods, the third of them offline. The differing
  // addresses and serial numbers make them separate pods, so two can be deployed to in one
  // request.
  api.fake.answer("GET /devices", {.body = json::array({{{"serialNumber", "R5K-0001"},
                                                         {"name", "客厅算力舱"},
                                                         {"model", "R5000"},
                                                         {"ip", "127.0.0.1"},
                                                         {"online", true}},
                                                        {{"serialNumber", "R5K-0002"},
                                                         {"name", ""},
                                                         {"model", "R5000"},
                                                         {"ip", "127.0.0.2"},
                                                         {"online", true}},
                                                        {{"serialNumber", "R5K-0003"},
                                                         {"name", " "},
                                                         {"model", "R5000"},
                                                         {"ip", "127.0.0.3"},
                                                         {"online", false}}})
                                               .dump()});
  const HttpClientResponse offline =
      api.call("POST", "/api/v1/deployments", json{{"serialNumber", "R5K-0003"}});
  EXPECT_EQ(offline.status, 409);
  EXPECT_EQ(body(offline)["error"], "算力舱 R5K-0003 当前离线");

  // When both members are given, the list wins: "ignored" is no known pod and would otherwise end
  // in a 404. The list is deliberately not in device order, which lets the checks below show that
  // the records follow the order of the request.
  const HttpClientResponse created =
      api.call("POST", "/api/v1/deployments",
               json{{"serialNumber", "ignored"}, {"serialNumbers", {"R5K-0002", "R5K-0001"}}});
  ASSERT_EQ(created.status, 202) << created.body;
  const json records = body(created)["records"];
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["serialNumber"], "R5K-0002");
  EXPECT_EQ(records[1]["serialNumber"], "R5K-0001");
  EXPECT_EQ(records[1]["status"], "queued");
  EXPECT_EQ(records[1]["message"], "等待部署");
  EXPECT_EQ(records[1]["id"].get<std::string>().size(), 24u);
  // The owner is kept on the stored record but must not reach the client.
  EXPECT_FALSE(records[1].contains("userId"));

  const HttpClientResponse again =
      api.call("POST", "/api/v1/deployments", json{{"serialNumber", "R5K-0001"}});
  EXPECT_EQ(again.status, 409);
  // The parentheses around the expected value are needed: the preprocessor does not treat braces
  // as grouping, so the commas inside would split it into several macro arguments. The answer also
  // carries the id of the deployment that keeps the pod busy.
  EXPECT_EQ(body(again), (json{{"error", "该算力舱已有部署任务正在进行，请等待完成后再调整参数"},
                               {"deploymentId", records[1]["id"]}}));
  // The two records come from the accepted request; neither the offline pod nor the busy one added
  // another.
  EXPECT_EQ(testing::recordCount(api.state()), 2u);
}

// A new deployment on a pod with finished records takes over one of them instead of adding a
// third. It keeps the id and the trimmed device name, takes its settings from the request and
// starts with a new log.
TEST(DeploymentsApiTest, CreateReusesTheLatestFinishedRecord) {
  Api api;
  DeploymentRecord old = api.insert("old", "succeeded", "ready");
  old.DeviceName = " 书房 ";
  old.Logs = {{api.clock.wallNow(), "部署成功"}, {api.clock.wallNow(), "x"}};
  // insert has already stored the record and returned a copy. Storing the changed copy under the
  // same id replaces the first one, a pattern the later tests use too.
  testing::insertRecord(api.state(), old);
  api.insert("failed", "failed", "failed");
  // A preset with blanks around the mode deploys as single-stream.
  const HttpClientResponse r =
      api.call("POST", "/api/v1/deployments",
               json{{"serialNumber", "R5K-0001"}, {"mode", " single-stream "}});
  ASSERT_EQ(r.status, 202) << r.body;
  const json created = body(r);
  EXPECT_EQ(created["id"], "old");
  EXPECT_EQ(created["deviceName"], "书房");
  EXPECT_EQ(created["mode"], "single-stream");
  // The single-stream mode sets one sequence and a concurrency of 0, although the request names
  // neither.
  EXPECT_EQ(created["maxNumSeqs"], 1);
  EXPECT_EQ(created["concurrency"], 0);
  // The two old log lines are gone; the only line left belongs to the new deployment.
  ASSERT_EQ(created["logs"].size(), 1u);
  EXPECT_EQ(created["logs"][0]["message"], "等待部署");
  EXPECT_EQ(api.record("failed").Status, DeploymentStatus::Failed);
}

// Creation on this pod would reuse the stopped record, so undoing it means restoring that record,
// not deleting it. No run may remain, and the host must not have been asked for anything, or work
// would go on for a deployment the user was told had failed.
TEST(DeploymentsApiTest, FailedWriteUndoesTheCreation) {
  Api api;
  DeploymentRecord old = api.insert("old", "stopped", "stopped");
  // A folder where the temporary record file goes makes every write fail.
  std::filesystem::create_directory(api.service.data().path() / "deployments.json.tmp");
  const HttpClientResponse r =
      api.call("POST", "/api/v1/deployments", json{{"serialNumber", "R5K-0001"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(testing::recordCount(api.state()), 1u);
  EXPECT_EQ(api.record("old").Status, DeploymentStatus::Stopped);
  EXPECT_FALSE(testing::hasRun(api.runs(), "old"));
  EXPECT_TRUE(api.fake.receivedFor("POST /devices/{sn}/images/status").empty());
}

// Five records of one user share a pod. The listing must fetch each kind of figure once for the
// pod and spread it over the records, not ask once per record.
TEST(DeploymentsApiTest, ListingAsksEachPodOncePerKind) {
  Api api;
  for (int i = 0; i < 4; ++i) {
    api.insert(fmt::format("a{}", i), "succeeded", "ready");
  }
  DeploymentRecord stopped = api.insert("s", "stopped", "stopped");
  stopped.MemoryUsageBytes = 5;
  testing::insertRecord(api.state(), stopped);
  // Belongs to another user, so it must not appear: the expected five are the four "a" records and
  // "s".
  api.insert("other", "succeeded", "ready", "u2");
  api.fake.answer("GET /devices/{sn}/resources", {.status = 500});
  // 96ull << 30 is 96 GiB, or 103079215104 bytes. The unsigned 64-bit literal is needed because
  // the result does not fit in 32 bits.
  api.fake.answer(kProcessStatusRoute,
                  processStatus({{"tavu52-brisk-origin", {{"memoryUsage", 96ull << 30}}}}));
  api.fake.answer("GET /devices/{sn}/services/{svc}/resources", {.status = 503});

  const HttpClientResponse r = api.call("GET", "/api/v1/deployments");
  ASSERT_EQ(r.status, 200);
  const json list = body(r);
  ASSERT_EQ(list.size(), 5u);
  for (const json& record : list) {
    SCOPED_TRACE(record["id"].dump());
    // The host had no disk figures: the archive size stands in.
    EXPECT_EQ(record["diskUsageBytes"], runtimeImageDescriptor().size);
    EXPECT_EQ(record["diskUsageEstimated"], true);
    // The stopped record shows 0, neither its stored 5 nor the pod's 96 GiB, since a stopped
    // deployment holds no memory even when the host reports the service.
    EXPECT_EQ(record["memoryUsageBytes"], record["id"] == "s" ? 0 : 96ull << 30);
  }
  // c_str() gives all three entries the type const char*. With a std::string among the literals,
  // the type of the braced list could not be deduced.
  for (const std::string route : {"GET /devices/{sn}/resources", kProcessStatusRoute.c_str(),
                                  "GET /devices/{sn}/services/{svc}/resources"}) {
    EXPECT_EQ(api.fake.receivedFor(route).size(), 1u) << route;
  }
  EXPECT_EQ(api.record("a0").DiskUsageBytes, 0);  // stored records stay as they are
  // A user without records gets an empty array, not null or an error.
  EXPECT_EQ(api.call("GET", "/api/v1/deployments", {}, "nobody").body, "[]\n");
}

TEST(DeploymentsApiTest, ListingAsksEightPodsAtATimeEachForAllItsFigures) {
  Api api;
  for (int i = 0; i < 10; ++i) {
    DeploymentRecord r = api.insert(fmt::format("d{}", i), "succeeded", "ready");
    // Each record gets a pod of its own. On a shared pod the figures would be fetched once and the
    // limit on parallel queries would never be reached.
    r.SerialNumber = fmt::format("P-{}", i);
    testing::insertRecord(api.state(), r);
  }
  // Asked one after another, the listing would wait at the first of these.
  api.fake.answer(kProcessStatusRoute, {.hang = true});
  // The call cannot return while the host holds its answers, so it runs on another thread and
  // leaves this one free to count the requests and release them.
  auto listing =
      std::async(std::launch::async, [&] { return api.call("GET", "/api/v1/deployments"); });
  // This must not be an ASSERT: leaving the test here would skip releaseHangs, and the destructor
  // of a future from std::async waits for its task, which would still be stuck on the host.
  EXPECT_TRUE(api.fake.waitForRequests(kProcessStatusRoute, 8, std::chrono::seconds(30)));
  EXPECT_EQ(api.fake.receivedFor(kProcessStatusRoute).size(), 8u) << "more than 8 pods at once";
  api.fake.releaseHangs();
  const HttpClientResponse r = listing.get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r).size(), 10u);
  for (const std::string route : {"GET /devices/{sn}/resources", kProcessStatusRoute.c_str(),
                                  "GET /devices/{sn}/services/{svc}/resources"}) {
    // After the release the last two pods have had their turn as well: ten pods, one request of
    // each kind per pod.
    EXPECT_EQ(api.fake.receivedFor(route).size(), 10u) << route;
  }
}

// Answers 404 instead of a refusal, so that another user cannot learn that the id exists. The
// record must stay unchanged, and the host must see no request at all, which shows that the
// ownership check comes before any work.
TEST(DeploymentsApiTest, AnotherUsersRecordLooksMissingOnEveryRoute) {
  Api api;
  api.insert("d1", "succeeded", "ready");
  const std::pair<std::string, std::string> routes[] = {
      {"GET", ""},         {"PATCH", ""},      {"DELETE", ""},
      {"POST", "/cancel"}, {"POST", "/retry"}, {"POST", "/cleanup"},
      {"POST", "/stop"},   {"POST", "/start"}, {"GET", "/pi-agent-config"},
  };
  for (const auto& [method, action] : routes) {
    SCOPED_TRACE(method + action);
    // The rename gets a valid body, so its 404 can come only from the ownership check and not from
    // a missing or bad name.
    const std::optional<json> request =
        method == "PATCH" ? std::optional<json>(json{{"deviceName", "x"}}) : std::nullopt;
    const HttpClientResponse r = api.call(method, "/api/v1/deployments/d1" + action, request, "u2");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body(r)["error"], "deployment not found");
  }
  EXPECT_EQ(api.record("d1").Status, DeploymentStatus::Succeeded);
  EXPECT_TRUE(api.fake.received().empty());
}

TEST(DeploymentsApiTest, RenameChecksTheName) {
  Api api;
  api.insert("d1", "failed", "failed");
  // 80 of these characters take 240 bytes in UTF-8, so accepting this name and refusing one
  // character more shows that the limit counts characters, not bytes.
  std::string eighty;
  for (int i = 0; i < 80; ++i) {
    eighty += "舱";
  }
  // The order matters: the last name is accepted and therefore is the one found in the record
  // afterwards, without its blanks.
  const std::pair<std::string, int> cases[] = {
      {eighty, 200}, {eighty + "舱", 400}, {"   ", 400}, {" 主卧 ", 200}};
  for (const auto& [name, status] : cases) {
    EXPECT_EQ(api.call("PATCH", "/api/v1/deployments/d1", json{{"deviceName", name}}).status,
              status);
  }
  EXPECT_EQ(api.record("d1").DeviceName, "主卧");
  EXPECT_EQ(api.record("d1").Status, DeploymentStatus::Failed);
}

TEST(DeploymentsApiTest, CancelStopsAServiceThatMayBeStarting) {
  struct Case {
    std::string name;
    std::string status;
    std::string stage;
    std::int64_t progress;
    Answer stop;
    std::string wantStatus;
    bool wantStop;
    std::string wantMessage;
    std::string wantError;
  };
  // A cancel stops the service once it may have started. Progress 40 while downloading sends no
  // stop, but 72 does even at the pulling stage. If the stop fails, the deployment still ends as
  // canceled and the record keeps the error. Canceling a finished deployment answers 200 and
  // changes nothing.
  const std::vector<Case> cases = {
      {"finished", "succeeded", "ready", 100, {}, "succeeded", false, "", ""},
      {"queued", "queued", "queued", 0, {}, "canceled", false, "部署已中止", ""},
      {"downloading", "deploying", "downloading", 40, {}, "canceled", false, "部署已中止", ""},
      {"loading weights",
       "deploying",
       "loading_weights",
       80,
       {},
       "canceled",
       true,
       "部署已中止，正在启动的 AI 模型已停止，模型文件已保留",
       ""},
      {"past 72 at any stage, stop fails",
       "starting",
       "pulling",
       72,
       {.status = 500, .body = R"({"detail":"agent busy"})"},
       "canceled",
       true,
       "部署已中止，但正在启动的 AI 模型未能停止",
       "停止 AI 模型失败: agent busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api api;
    DeploymentRecord r = api.insert("d1", c.status, c.stage);
    r.Progress = c.progress;
    r.Message = "";
    testing::insertRecord(api.state(), r);
    api.fake.answer(kStopRoute, c.stop);
    const HttpClientResponse answer = api.call("POST", "/api/v1/deployments/d1/cancel");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(body(answer)["status"], c.wantStatus);
    EXPECT_EQ(body(answer)["message"], c.wantMessage);
    EXPECT_EQ(api.record("d1").Error, c.wantError);
    EXPECT_EQ(api.fake.receivedFor(kStopRoute).size(), c.wantStop ? 1u : 0u);
    // A stop that succeeded is followed by the memory line.
    testing::waitForRuns(api.service.server().runner());
    const DeploymentRecord after = api.record("d1");
    // The default answer has status 200, so of the two cases that send a stop, only "loading
    // weights" expects the line.
    EXPECT_EQ(!after.Logs.empty() && after.Logs.back().Message.starts_with("显存已释放"),
              c.wantStop && c.stop.status == 200);
  }
}

// A succeeded deployment has a service on the host, so its record may go only after the host has
// removed it; a host error answers 502 and keeps the record. A failed deployment at this stage has
// none to remove.
TEST(DeploymentsApiTest, DeleteRemovesTheServiceOnlyWhereOneMayBe) {
  Api api;
  api.insert("ok", "succeeded", "ready");
  api.insert("failed", "failed", "failed");
  api.fake.answer(kRemoveRoute, {.status = 404, .body = R"({"detail":"no such service"})"});
  const HttpClientResponse refused = api.call("DELETE", "/api/v1/deployments/ok");
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(body(refused)["error"].get<std::string>().starts_with("删除 AI 模型文件失败: "));
  EXPECT_EQ(api.record("ok").Status, DeploymentStatus::Succeeded);

  EXPECT_EQ(api.call("DELETE", "/api/v1/deployments/failed").status, 204);
  // The one request is from the refused delete above. The second delete never asked the host,
  // which would still have answered 404.
  EXPECT_EQ(api.fake.receivedFor(kRemoveRoute).size(), 1u);
  EXPECT_EQ(api.call("GET", "/api/v1/deployments/failed").status, 404);
}

TEST(DeploymentsApiTest, RetryRunsAFailedDeploymentAgain) {
  Api api;
  DeploymentRecord preset = api.insert("d1", "failed", "failed");
  // Zero concurrency and context length stand for outdated settings. The retry replaces them with
  // 1 and 265000 and says so in the log.
  preset.Concurrency = 0;
  preset.ContextLength = 0;
  preset.Progress = 55;
  preset.Error = "准备模型失败: boom";
  preset.APIURL = "http://127.0.0.1:8005/v1";
  preset.Logs = {{api.clock.wallNow(), "部署失败: 准备模型失败: boom"}};
  testing::insertRecord(api.state(), preset);
  api.insert("done", "succeeded", "ready");

  EXPECT_EQ(body(api.call("POST", "/api/v1/deployments/done/retry"))["error"],
            "只有失败的部署才能重试");
  const HttpClientResponse r = api.call("POST", "/api/v1/deployments/d1/retry");
  ASSERT_EQ(r.status, 202) << r.body;
  const json retried = body(r);
  EXPECT_EQ(retried["id"], "d1");
  EXPECT_EQ(retried["status"], "queued");
  EXPECT_EQ(retried["message"], "等待重试");
  EXPECT_EQ(retried["progress"], 0);
  EXPECT_FALSE(retried.contains("apiUrl"));
  EXPECT_FALSE(retried.contains("error"));
  EXPECT_EQ(retried["concurrency"], 1);
  EXPECT_EQ(retried["contextLength"], 265000);
  std::vector<std::string> logs;
  for (const json& line : retried["logs"]) {
    logs.push_back(line["message"]);
  }
  // The old log is kept, with the settings change and then the retry added in that order. This
  // differs from a new creation, which clears the log.
  EXPECT_EQ(logs, (std::vector<std::string>{"部署失败: 准备模型失败: boom",
                                            "当前版本已将历史稳定配置迁移为当前高性能配置后重试",
                                            "用户请求重试部署，保留已有下载进度"}));

  // The new run registers on its own thread and then waits on the clock.
  // While it is still registered, a record that reads failed again (put in
  // as it is: a run's own update would end the run) refuses a second retry.
  ASSERT_TRUE(api.clock.waitForWaiters(1, std::chrono::seconds(10)));
  ASSERT_TRUE(testing::hasRun(api.runs(), "d1"));
  DeploymentRecord finishing = api.record("d1");
  finishing.Status = DeploymentStatus::Failed;
  testing::insertRecord(api.state(), finishing);
  EXPECT_EQ(body(api.call("POST", "/api/v1/deployments/d1/retry"))["error"],
            "上一次部署仍在收尾，请稍后重试");
}

TEST(DeploymentsApiTest, CleanupFreesTheDiskBeforeTheRetry) {
  Api api;
  DeploymentRecord full = api.insert("full", "failed", "failed");
  // The odd capitals and double blanks are deliberate: the disk-full check must recognize the
  // message whatever its case and spacing.
  full.Error = "准备模型失败: write /data:  No  Space left on device";
  testing::insertRecord(api.state(), full);
  api.insert("other", "failed", "failed");

  EXPECT_EQ(body(api.call("POST", "/api/v1/deployments/other/cleanup"))["error"],
            "只有因算力舱磁盘空间不足失败的部署才能清理后重试");

  api.fake.answer(kCleanupRoute, {.status = 500, .body = R"({"detail":"disk busy"})"});
  // A failed cleanup is logged but must leave the record open to another cleanup. The second
  // request below relies on that, as it is accepted for the same record.
  const HttpClientResponse failed = api.call("POST", "/api/v1/deployments/full/cleanup");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(body(failed)["error"], "清理算力舱磁盘空间失败: disk busy");
  EXPECT_EQ(api.record("full").Logs.back().Message, "清理算力舱磁盘空间失败: disk busy");

  api.fake.answer(
      kCleanupRoute,
      {.body = R"({"tempArchiveRemoved":true,"imagesDeleted":2,"spaceReclaimed":3221225472})"});
  const HttpClientResponse r = api.call("POST", "/api/v1/deployments/full/cleanup");
  ASSERT_EQ(r.status, 202) << r.body;
  const json logs = body(r)["logs"];
  // The user's confirmation is logged before the result of the cleanup, so it is the second line
  // from the end. The reclaimed 3221225472 bytes are 3 * 1073741824, shown as 3.00 GiB.
  EXPECT_EQ(logs[logs.size() - 2]["message"], "用户确认清理磁盘空间后重新部署，保留已有下载进度");
  EXPECT_EQ(logs.back()["message"],
            "磁盘清理完成：删除 2 个镜像，回收 3.00 GiB，临时归档已删除：true");
}

TEST(DeploymentsApiTest, StopAndStartTheModelService) {
  Api api;
  api.insert("d1", "succeeded", "ready");
  api.insert("failed", "failed", "failed");

  api.fake.answer(kStopRoute, {.status = 500, .body = R"({"detail":"refused"})"});
  const HttpClientResponse refused = api.call("POST", "/api/v1/deployments/d1/stop");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(body(refused)["error"], "停止 AI 模型失败: refused");
  EXPECT_EQ(api.record("d1").Status, DeploymentStatus::Succeeded);

  api.fake.answer(kStopRoute, {.body = "{}"});
  const HttpClientResponse stopped = api.call("POST", "/api/v1/deployments/d1/stop");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(body(stopped)["status"], "stopped");
  EXPECT_EQ(body(stopped)["message"], "AI 模型已停止，模型文件已保留");
  EXPECT_EQ(body(stopped)["memoryUsageBytes"], 0);
  // The stop names just this project's package, so other services on the pod keep running.
  EXPECT_EQ(api.fake.receivedFor(kStopRoute).back().body,
            R"({"packageIds":["tavu52-brisk-origin"]})");
  testing::waitForRuns(api.service.server().runner());
  EXPECT_EQ(api.record("d1").Logs.back().Message, "显存已释放：算力舱可用显存 128.8 / 137.4 GB");

  EXPECT_EQ(body(api.call("POST", "/api/v1/deployments/failed/start"))["error"],
            "只有已停止的 AI 模型可以启动");
  // Puts an outdated context length on the stopped record. The start must set it back to 265000
  // and log the change, as a retry does.
  api.state().updateRecord(
      "d1", testing::recordEdit([](DeploymentRecord& r) { r.ContextLength = 999999; }));
  const HttpClientResponse started = api.call("POST", "/api/v1/deployments/d1/start");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(body(started)["status"], "starting");
  // A start skips the download stages and begins at 72, the progress from which a cancel also
  // stops the service.
  EXPECT_EQ(body(started)["progress"], 72);
  EXPECT_EQ(body(started)["contextLength"], 265000);
  EXPECT_EQ(body(started)["logs"].back()["message"],
            "当前版本已将历史稳定配置迁移为当前高性能配置后启动");
  // Starting again while it starts changes nothing.
  EXPECT_EQ(api.call("POST", "/api/v1/deployments/d1/start").status, 200);
}

// A failed write of the record file answers 500 and leaves the record as
// the user can act on it again: a rename, retry or start undone, a delete
// undone (the file still holds the record), a cancel kept and carried out.
TEST(DeploymentsApiTest, FailedWriteAnswers500AndLeavesNoRunBehindARecord) {
  struct Case {
    std::string status;
    std::string method;
    std::string action;
    std::optional<json> request;
    std::string wantStatusAfter;  // in memory after the answer
    int wantRunEnded;             // calls of the run's cancel function
  };
  // The last two cases differ from the rest: delete and cancel end the run although the write
  // fails. The delete then puts its record back, while the cancel stays in memory as canceled.
  const std::vector<Case> cases = {
      {"failed", "PATCH", "", json{{"deviceName", "新名字"}}, "failed", 0},
      {"failed", "POST", "/retry", std::nullopt, "failed", 0},
      {"stopped", "POST", "/start", std::nullopt, "stopped", 0},
      {"failed", "DELETE", "", std::nullopt, "failed", 1},
      {"queued", "POST", "/cancel", std::nullopt, "canceled", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + c.action);
    Api api;
    api.insert("d1", c.status, c.status);
    int cancelled = 0;
    // A run of the record where an action ends runs; a failed write of the
    // other actions must not call its cancel function.
    const std::optional<RunRegistry::StartedRun> run = api.runs().beginRun(api.state(),
        "d1", [&](const DeploymentRecord&) { return c.wantRunEnded > 0; }, [&] { ++cancelled; });
    const std::filesystem::path file = api.service.data().path() / "deployments.json";
    // Everything must be in the file before the folder blocks further writes. Otherwise the
    // reopened store could lack the record for a reason unrelated to the action.
    ASSERT_TRUE(api.state().flush().has_value());
    std::filesystem::create_directory(file.string() + ".tmp");
    const HttpClientResponse r = api.call(c.method, "/api/v1/deployments/d1" + c.action, c.request);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(api.record("d1").DeviceName, "客厅算力舱");
    EXPECT_EQ(statusWord(api.record("d1").Status), c.wantStatusAfter);
    EXPECT_EQ(cancelled, c.wantRunEnded);
    // As after a crash: the file still holds the record as it was.
    std::filesystem::remove(file.string() + ".tmp");
    RunRegistry noRuns;
    // Opens a second store on the same file, with a run registry of its own, to read what is on
    // disk instead of what the server holds in memory.
    auto reopened = RecordStore::open(file.string(), "k", api.clock, noRuns);
    ASSERT_TRUE(reopened.has_value());
    const std::optional<DeploymentRecord> inFile = testing::storedRecord(**reopened, "d1");
    ASSERT_TRUE(inFile.has_value());
    // Compares with the status before the action. For the cancel, memory says canceled while the
    // file still says queued.
    EXPECT_EQ(statusWord(inFile->Status), c.status);
  }
}

TEST(DeploymentsApiTest, CancelAndDeleteEndTheRunningRun) {
  Api api;
  api.insert("d1", "deploying", "downloading");
  int cancelled = 0;
  // The run is registered by hand, so nothing but its cancel function reacts and it stays
  // registered after the cancel. That is why the delete further down finds it again.
  const std::optional<RunRegistry::StartedRun> run = api.runs().beginRun(api.state(),
      "d1", [](const DeploymentRecord&) { return true; }, [&] { ++cancelled; });
  EXPECT_EQ(body(api.call("POST", "/api/v1/deployments/d1/cancel"))["status"], "canceled");
  EXPECT_EQ(cancelled, 1);

  // The pod is busy with another deployment: the failed one waits.
  api.insert("busy", "deploying", "loading");
  api.insert("failed", "failed", "failed");
  EXPECT_EQ(body(api.call("POST", "/api/v1/deployments/failed/retry")),
            (json{{"error", "该算力舱已有部署任务正在进行"}, {"deploymentId", "busy"}}));

  // The delete ends the run before it asks the host, and its removal once more.
  EXPECT_EQ(api.call("DELETE", "/api/v1/deployments/d1").status, 204);
  // One call comes from the cancel and two from the delete, 1 + 2 = 3. The cancel function of a
  // run must therefore bear being called more than once.
  EXPECT_EQ(cancelled, 3);
  EXPECT_FALSE(testing::hasRun(api.runs(), "d1"));
}

// A delete of a deployment in progress ends what it started on the host
// before it answers: its stored job is cancelled, a model service in its
// start is stopped and removed (unless another record may hold the pod's
// service). Only then does the record go; a host failure keeps it.
TEST(DeploymentsApiTest, DeleteInProgressLeavesNothingRunningOnTheHost) {
  const std::string prepareCancel = "POST /artifacts/prepare/{job}/cancel";
  const std::string loadCancel = "POST /devices/{sn}/images/load/{job}/cancel";
  struct Case {
    std::string name;
    std::string stage;
    int progress;
    std::optional<HostWork> stored;
    bool otherOnPod;
    Answer stop;
    std::vector<std::string> wantRoutes;  // the host calls the delete makes, in order
    int wantStatus;
  };
  // The download job is canceled through a route that takes just the job id, while the image load
  // runs on a pod and needs its serial number as well.
  const HostWork download{.kind = HostWorkKind::Download, .jobId = "job-7"};
  const HostWork load{.kind = HostWorkKind::ImageLoad,
                      .jobId = "load-3",
                      .serialNumber = std::string(testing::kFakeSerial)};
  const HostWork start{.kind = HostWorkKind::ServiceStart,
                       .serialNumber = std::string(testing::kFakeSerial)};
  // The stored job decides which cancel route is called. The health check has no stored job, yet
  // its stage and progress are enough to have the service stopped and removed. With a second
  // record on the pod the service is stopped but not removed, and a failed stop ends the delete
  // before the removal.
  const std::vector<Case> cases = {
      {"download", "downloading", 20, download, false, {}, {prepareCancel}, 204},
      {"image load", "transferring", 45, load, false, {}, {loadCancel}, 204},
      {"start", "loading_weights", 84, start, false, {}, {kStopRoute, kRemoveRoute}, 204},
      {"health check",
       "health_check",
       99,
       std::nullopt,
       false,
       {},
       {kStopRoute, kRemoveRoute},
       204},
      {"start, another record on the pod",
       "loading_weights",
       84,
       start,
       true,
       {},
       {kStopRoute},
       204},
      {"the stop fails",
       "loading_weights",
       84,
       start,
       false,
       {.status = 409, .body = R"({"detail":"pod unreachable"})"},
       {kStopRoute},
       502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api api;
    DeploymentRecord r = api.insert("d1", "deploying", c.stage);
    r.Progress = c.progress;
    r.HostJob = c.stored;
    testing::insertRecord(api.state(), r);
    if (c.otherOnPod) {
      api.insert("old", "stopped", "stopped");
    }
    api.fake.answer(kStopRoute, c.stop);
    const HttpClientResponse answer = api.call("DELETE", "/api/v1/deployments/d1");
    EXPECT_EQ(answer.status, c.wantStatus) << answer.body;
    std::vector<std::string> routes;
    // Collects the routes that received a request, following the order of this list, so wantRoutes
    // has to name them in the same order.
    for (const std::string& route : {prepareCancel, loadCancel, kStopRoute, kRemoveRoute}) {
      if (!api.fake.receivedFor(route).empty()) {
        routes.push_back(route);
      }
    }
    EXPECT_EQ(routes, c.wantRoutes);
    if (c.wantStatus == 204) {
      EXPECT_FALSE(testing::storedRecord(api.state(), "d1").has_value());
    } else {
      const DeploymentRecord kept = api.record("d1");
      // The deployment was ended even though the delete failed, so the record stays as canceled
      // with the host's error and no longer counts as in progress.
      EXPECT_EQ(kept.Status, DeploymentStatus::Canceled);
      EXPECT_EQ(kept.Error, "停止 AI 模型失败: pod unreachable");
      // The service the stop missed stays on the record: a second delete stops it.
      ASSERT_TRUE(kept.HostJob.has_value());
      EXPECT_EQ(kept.HostJob->kind, HostWorkKind::ServiceStart);
      api.fake.answer(kStopRoute, {});
      EXPECT_EQ(api.call("DELETE", "/api/v1/deployments/d1").status, 204);
      // One stop comes from each delete: the second did not rely on the first, failed one but
      // asked the host again.
      EXPECT_EQ(api.fake.receivedFor(kStopRoute).size(), 2u);
    }
  }
}

}  // namespace
}  // namespace nbx
