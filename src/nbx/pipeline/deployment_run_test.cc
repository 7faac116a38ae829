// The deployment run against the fake bridge on a manual clock: the whole
// way to a healthy service, every failure exit with its text, cancellation
// at each stage, the start limit, overlapping runs and IPv6 pods.
#include <gtest/gtest.h>

#include <algorithm>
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

// Sets the body alone, so the status code and the rest keep the Answer's defaults.
Answer json(const nlohmann::json& body) { return {.body = body.dump()}; }

// Keeps the serial number R5K-0001 that the run looks up, so a test changes the pod's address and
// nothing the lookup depends on.
Answer devicesWithIP(std::string_view ip) {
  return json(nlohmann::json::array({{{"serialNumber", "R5K-0001"},
                                      {"name", "客厅算力舱"},
                                      {"model", "R5000"},
                                      {"ip", ip},
                                      {"agentPort", 40795},
                                      {"online", true}}}));
}

// As a standing answer this keeps a run in its preparation: each poll reports the same 1000 bytes,
// so the job neither ends nor moves.
const Answer kDownloadRunning = json({{"jobId", "job-1"},
                                      {"status", "downloading"},
                                      {"progress", 10},
                                      {"downloadedBytes", 1000},
                                      {"totalBytes", 136913408000}});

// The bridge requests of a run in order, each as "METHOD path"; the progress
// polls are left out, since they race with the deploy request by design.
std::vector<std::string> requestLine(const FakeBridge& fake) {
  std::vector<std::string> lines;
  for (const FakeBridge::Received& r : fake.received()) {
    if (!r.path.ends_with("/services/progress")) {
      // Cuts the common prefix by its length, so "/model-host/v1/devices" is listed as "GET
      // /devices". A path is expected to begin with that prefix.
      lines.push_back(r.method + " " + r.path.substr(std::string_view("/model-host/v1").size()));
    }
  }
  return lines;
}

std::vector<std::string> logLines(const DeploymentRecord& r) {
  std::vector<std::string> lines;
  for (const DeploymentLog& log : r.Logs) {
    lines.push_back(log.Message);
  }
  return lines;
}

// The reference run: it pins the whole log, the closed record, the order of requests and the file
// written for Pi Agent. A new stage text or an extra request shows up here first.
TEST(DeploymentRunTest, QueuedRecordBecomesAHealthyDeployment) {
  RunHarness h;
  testing::insertRecord(h.state(), h.queuedRecord());
  h.drive([&] { h.runner().runDeployment("d1"); });

  const DeploymentRecord r = h.record("d1");
  // There is no stopping line, and no process status query among the requests below, because the
  // queued record confirms no stop.
  EXPECT_EQ(logLines(r), (std::vector<std::string>{
                             "检查算力舱环境",
                             "下载AI模型到网盘,方便以后快速安装",
                             "网盘 → 算力舱：传输运行镜像",
                             "运行镜像已导入算力舱，准备模型服务",
                             "准备模型服务（检查算力舱中的预构建镜像）",
                             "启动AI模型",
                             "加载AI模型权重",
                             "初始化 KV Cache",
                             "编译 CUDA 内核",
                             "模型服务已启动，确认 API 健康状态",
                             "等待模型服务健康检查",
                             "部署成功",
                         }));
  EXPECT_EQ(r.Status, DeploymentStatus::Succeeded);
  EXPECT_EQ(r.Stage, "ready");
  EXPECT_EQ(r.Progress, 100);
  EXPECT_EQ(r.PhaseProgress, 100);
  // The byte counts of the image transfer must not linger on a finished record.
  EXPECT_EQ(r.Transfer.CurrentBytes, 0);
  EXPECT_FALSE(r.Transfer.Estimated);
  EXPECT_EQ(r.APIURL, "http://127.0.0.1:8005/v1");
  EXPECT_TRUE(r.Accessible);
  EXPECT_EQ(r.PiAgentConfigPath, "~/.pi/agent/models.json");
  EXPECT_TRUE(r.PiAgentConfigReady);
  EXPECT_EQ(r.FinishedAt, h.clock.wallNow());
  EXPECT_TRUE(r.Error.empty());
  EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));

  // The pod is resolved first and asked for its images next; only then is the host's downloader
  // checked and the archive fetched, loaded and deployed. A second poll of either job would add a
  // line and fail the comparison.
  EXPECT_EQ(requestLine(h.fake), (std::vector<std::string>{
                                     "GET /devices",
                                     "POST /devices/R5K-0001/images/status",
                                     "GET /capabilities",
                                     "POST /artifacts/prepare",
                                     "GET /artifacts/prepare/job-1",
                                     "POST /devices/R5K-0001/images/load",
                                     "GET /devices/R5K-0001/images/load/load-1",
                                     "POST /devices/R5K-0001/services/deploy",
                                     "POST /devices/R5K-0001/services/health",
                                 }));
  for (const FakeBridge::Received& request : h.fake.received()) {
    EXPECT_EQ(request.headers.get("X-NB-User-ID"), "u1") << request.path;
  }
  // The preset single-stream record: one sequence, the default context.
  const nlohmann::json deploy = nlohmann::json::parse(h.fake.receivedFor(kDeployRoute).at(0).body);
  EXPECT_EQ(deploy["serviceId"], "tavu52-brisk-origin");
  EXPECT_EQ(deploy["forceRecreate"], false);
  EXPECT_EQ(deploy["dirOverWrite"], true);
  EXPECT_FALSE(deploy.contains("extraEnv"));
  // Built with the same function the run uses, so this checks that the record's settings, the
  // pod's address and the drive root reach it, not that the compose text itself is right.
  const Result<std::string> compose =
      composeForSettings(1, 265000, "single-stream", "127.0.0.1", "/");
  ASSERT_TRUE(compose.has_value());
  EXPECT_EQ(deploy["compose"], *compose);

  // The file is named after the record and must carry the same URL as the record's APIURL.
  const auto piAgent = readFile((h.data.path() / "pi-agent" / "d1-models.json").string());
  ASSERT_TRUE(piAgent.has_value());
  EXPECT_NE(piAgent->find(R"("baseUrl": "http://127.0.0.1:8005/v1")"), std::string::npos);
}

TEST(DeploymentRunTest, IPv6PodIsAddressedInBrackets) {
  RunHarness h;
  h.fake.answer(kDevicesRoute, devicesWithIP("fd00::5"));
  testing::insertRecord(h.state(), h.queuedRecord());
  h.drive([&] { h.runner().runDeployment("d1"); });

  const DeploymentRecord r = h.record("d1");
  EXPECT_EQ(r.Status, DeploymentStatus::Succeeded) << r.Error;
  EXPECT_EQ(r.APIURL, "http://[fd00::5]:8005/v1");
  const auto piAgent = readFile((h.data.path() / "pi-agent" / "d1-models.json").string());
  ASSERT_TRUE(piAgent.has_value());
  EXPECT_NE(piAgent->find(R"("baseUrl": "http://[fd00::5]:8005/v1")"), std::string::npos);
  // The model server itself binds the bare address.
  const nlohmann::json deploy = nlohmann::json::parse(h.fake.receivedFor(kDeployRoute).at(0).body);
  EXPECT_NE(deploy["compose"].get<std::string>().find(R"(VLLM_HOST_IP: "fd00::5")"),
            std::string::npos);
}

// Neither a closed record nor an unknown ID may start a run: no request goes out, no line is
// logged, and no registry entry stays behind.
TEST(DeploymentRunTest, CancelledOrMissingRecordIsLeftAlone) {
  RunHarness h;
  DeploymentRecord cancelled = h.queuedRecord();
  cancelled.Status = DeploymentStatus::Canceled;
  cancelled.Stage = "canceled";
  testing::insertRecord(h.state(), cancelled);
  h.drive([&] { h.runner().runDeployment("d1"); });
  h.drive([&] { h.runner().runDeployment("missing"); });

  EXPECT_TRUE(h.fake.received().empty());
  EXPECT_EQ(h.record("d1").Logs.size(), 0u);
  EXPECT_EQ(h.record("d1").Stage, "canceled");
  EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));
  EXPECT_FALSE(testing::hasRun(h.runs(), "missing"));
}

// Each failure exit: the record is failed with the step's text, the run's
// entries are gone, and only a started service that never answered keeps
// its API URL.
TEST(DeploymentRunTest, EveryFailureExitNamesItsStep) {
  // Two services on the pod: the deployment's own model service, which may be replaced, and
  // "comfy", which counts as protected and must be confirmed by ID.
  const std::string processStatus =
      R"({"ollamaPs":[],"services":{"tavu52-brisk-origin":{"memoryUsage":0},)"
      R"("comfy":{"memoryUsage":2147483648}}})";
  // An empty confirm leaves the queued record as it is, answers replace the fake's own for the
  // named routes, and a case that leaves out wantAPIURL expects no address.
  struct Case {
    std::string name;
    std::function<void(DeploymentRecord&)> confirm;
    std::map<std::string, Answer> answers;
    std::string wantError;
    std::string wantAPIURL;
  };
  // The spaces around "comfy" are deliberate: a confirmed ID must still match the service's own
  // ID, or these cases would end at the unconfirmed check instead of reaching the capabilities and
  // stop requests.
  const auto stopBoth = [](DeploymentRecord& r) {
    r.StopExisting = true;
    r.StopProtected = true;
    r.ProtectedProcessIDs = {" comfy "};
  };
  // The cases follow the order of the run. The two deploy failures differ in what they leave
  // behind: where the progress route reports the service as starting, the run stops it and says
  // so; the 503 is a refusal, after which no stop may be sent. Only the health check case expects
  // an address, since its service did start.
  const std::vector<Case> cases = {
      {"process status query fails",
       [](DeploymentRecord& r) { r.StopExisting = true; },
       {{kProcessStatusRoute, {.status = 500, .body = R"({"detail":"agent down"})"}}},
       "重新检查冲突服务失败，为保护现有服务未执行停止操作: process status host returned 500 "
       "Internal Server Error"},
      {"protected service not confirmed",
       [](DeploymentRecord& r) {
         r.StopProtected = true;
         r.ProtectedProcessIDs = {"other"};
       },
       {{kProcessStatusRoute, {.body = processStatus}}},
       "检测到未确认的受保护模型服务，请重新确认后重试。"},
      {"protected service found but only replaceable ones confirmed",
       [](DeploymentRecord& r) { r.StopExisting = true; },
       {{kProcessStatusRoute, {.body = processStatus}}},
       "检测到未确认的受保护模型服务，请重新确认后重试。"},
      {"host cannot stop single services",
       stopBoth,
       {{kProcessStatusRoute, {.body = processStatus}},
        {kCapabilitiesRoute,
         json({{"protocolVersion", "1.0"}, {"capabilities", {{"selectiveProcessStop", false}}}})}},
       "主项目不支持安全停止冲突模型服务: 主项目不支持按服务停止；为保护 tavu3tts，拒绝执行 "
       "stop-all"},
      {"stop request fails",
       stopBoth,
       {{kProcessStatusRoute, {.body = processStatus}},
        {kStopRoute, {.status = 500, .body = R"({"detail":"stop refused"})"}}},
       "停止已确认的冲突模型服务失败: stop refused"},
      {"pod cannot be resolved",
       {},
       {{kDevicesRoute, {.status = 502, .body = R"({"detail":"bridge offline"})"}}},
       "刷新算力舱信息失败: 刷新已绑定算力舱失败: device host returned 502 Bad Gateway"},
      {"compose cannot be built",
       [](DeploymentRecord& r) { r.Concurrency = 9; },
       {},
       "concurrency must be between 1 and 8"},
      {"deploy request fails",
       {},
       {{kDeployRoute, {.status = 500, .body = R"({"detail":"compose rejected"})"}},
        {kProgressRoute, json({{"serviceId", "tavu52-brisk-origin"}, {"stage", "starting"}})}},
       "启动AI模型失败: 模型服务启动失败，已停止服务以释放显存；compose rejected"},
      {"deploy refused: nothing started, nothing stopped",
       {},
       {{kDeployRoute, {.status = 503, .body = R"({"detail":"host busy"})"}}},
       "启动AI模型失败: 主项目拒绝启动模型服务: host busy"},
      {"health check never passes",
       {},
       {{kHealthRoute, json({{"healthy", false}, {"statusCode", 503}, {"body", ""}})},
        {kProgressRoute, json({{"serviceId", "tavu52-brisk-origin"}, {"stage", "starting"}})}},
       "模型服务健康检查失败: 模型服务启动超过 20 分钟，已停止服务以释放显存；context deadline "
       "exceeded",
       "http://127.0.0.1:8005/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness h;
    for (const auto& [route, answer] : c.answers) {
      h.fake.answer(route, answer);
    }
    DeploymentRecord queued = h.queuedRecord();
    if (c.confirm) {
      c.confirm(queued);
    }
    testing::insertRecord(h.state(), queued);
    h.drive([&] { h.runner().runDeployment("d1"); }, 10s);

    const DeploymentRecord r = h.record("d1");
    EXPECT_EQ(r.Status, DeploymentStatus::Failed);
    EXPECT_EQ(r.Stage, "failed");
    EXPECT_EQ(r.Message, "部署失败");
    EXPECT_EQ(r.Error, c.wantError);
    EXPECT_EQ(r.APIURL, c.wantAPIURL);
    EXPECT_FALSE(r.FinishedAt.isZero());
    EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));
    // A start the failure stopped gets the memory line after the record closed.
    testing::waitForRuns(h.runner());
    const std::vector<std::string> logs = logLines(h.record("d1"));
    // Comparing two truth values checks both directions: the memory line comes last exactly when
    // the error says the service was stopped to free memory, and no other failure may end with it.
    EXPECT_EQ(logs.back() == "显存已释放：算力舱可用显存 128.8 / 137.4 GB",
              c.wantError.contains("已停止服务以释放显存"))
        << logs.back();
    // Only a start the host took is stopped.
    EXPECT_EQ(h.fake.receivedFor(kStopRoute).empty(),
              !c.wantError.contains("已停止服务") && !c.wantError.contains("停止已确认"));
    // Only a start that used up its limit says it timed out, anywhere.
    EXPECT_EQ(
        std::ranges::any_of(logs, [](const std::string& line) { return line.contains("超时"); }),
        c.wantError.contains("超过 20 分钟"));
  }
}

// The downloader's log has to stand directly before the failure line, where a reader looking for
// the cause finds it.
TEST(DeploymentRunTest, FailedPreparationLogsTheDownloaderFirst) {
  // A log of nothing but whitespace counts as none and adds no line. In the other, the closing
  // newline is dropped but the leading spaces stay, as they belong to the downloader's own layout.
  const std::pair<std::string, std::size_t> cases[] = {{"  [ERROR] checksum mismatch\n", 1},
                                                       {" \n\t", 0}};
  for (const auto& [aria2Log, wantLines] : cases) {
    SCOPED_TRACE(aria2Log);
    RunHarness h;
    h.fake.answer(kPrepareJobRoute, json({{"jobId", "job-1"},
                                          {"status", "failed"},
                                          {"error", "checksum mismatch"},
                                          {"aria2Log", aria2Log}}));
    testing::insertRecord(h.state(), h.queuedRecord());
    h.drive([&] { h.runner().runDeployment("d1"); });

    const DeploymentRecord r = h.record("d1");
    EXPECT_EQ(r.Error, "准备模型失败: checksum mismatch");
    const std::vector<std::string> logs = logLines(r);
    // Without such a line this is the end iterator, so it is read only in the case that expects
    // one.
    const auto aria2 = std::ranges::find_if(
        logs, [](const std::string& line) { return line.starts_with("Aria2 日志:"); });
    EXPECT_EQ(std::ranges::count_if(
                  logs, [](const std::string& line) { return line.starts_with("Aria2 日志:"); }),
              static_cast<std::ptrdiff_t>(wantLines));
    if (wantLines == 1) {
      EXPECT_EQ(*aria2, "Aria2 日志:\n  [ERROR] checksum mismatch");
      // Two past the downloader's line is the end, which leaves exactly one line after it: the
      // failure.
      ASSERT_EQ(aria2 + 2, logs.end());  // right before the failure
      EXPECT_EQ(logs.back(), "部署失败: 准备模型失败: checksum mismatch");
    }
  }
}

// A service that never gets healthy is ended by the start limit; it is stopped once, and the
// record keeps the address it would have had.
TEST(DeploymentRunTest, StartLimitStopsTheServiceAndKeepsItsAddress) {
  RunHarness h;
  h.fake.answer(kHealthRoute, json({{"healthy", false}, {"statusCode", 503}, {"body", ""}}));
  testing::insertRecord(h.state(), h.queuedRecord());
  const Clock::TimePoint began = h.clock.now();
  h.drive([&] { h.runner().runDeployment("d1"); }, 5s);

  const DeploymentRecord r = h.record("d1");
  EXPECT_TRUE(r.Error.starts_with("模型服务健康检查失败: 模型服务启动超过 20 分钟")) << r.Error;
  EXPECT_EQ(r.APIURL, "http://127.0.0.1:8005/v1");
  // The limit must be used up in full, and the last poll and the stop may add less than a minute
  // to it.
  EXPECT_GE(h.clock.now() - began, 20min);
  EXPECT_LT(h.clock.now() - began, 21min);
  const std::vector<FakeBridge::Received> stops = h.fake.receivedFor(kStopRoute);
  // One request naming one service: other services on the pod are not touched when a start times
  // out.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].body, R"({"packageIds":["tavu52-brisk-origin"]})");
}

// Covers a confirmation of protected services alone, which takes the replaceable ones along, and
// checks that the stop is over before the pod is resolved and asked for its images.
TEST(DeploymentRunTest, ConfirmedConflictsAreStoppedBeforeTheImageIsPrepared) {
  RunHarness h;
  // Both tavu52 entries report no memory in use and are still stopped, so an idle service is not
  // exempt. The entry under ollamaPs is the protected one, known by its pkgId.
  h.fake.answer(kProcessStatusRoute,
                {.body = R"({"ollamaPs":[{"pkgId":"pkg.q","name":"qwen","model":"qwen"}],)"
                         R"("services":{"tavu52-brisk-origin-debug-v3":{"memoryUsage":0},)"
                         R"("tavu52-brisk-origin":{"memoryUsage":0}}})"});
  DeploymentRecord queued = h.queuedRecord();
  queued.StopProtected = true;  // only the protected one was confirmed
  queued.ProtectedProcessIDs = {"pkg.q"};
  testing::insertRecord(h.state(), queued);
  h.drive([&] { h.runner().runDeployment("d1"); });

  EXPECT_EQ(h.record("d1").Status, DeploymentStatus::Succeeded) << h.record("d1").Error;
  const std::vector<std::string> requests = requestLine(h.fake);
  ASSERT_GE(requests.size(), 5u);
  // The status query, the capabilities check and the stop come before anything else; the device
  // list is asked only afterwards.
  EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 5),
            (std::vector<std::string>{"GET /devices/R5K-0001/process/status", "GET /capabilities",
                                      "POST /devices/R5K-0001/process/stop", "GET /devices",
                                      "POST /devices/R5K-0001/images/status"}));
  // The replaceable IDs come first and the protected one is appended. Removing duplicates must
  // keep that order: sorting the whole list would put pkg.q at the front.
  EXPECT_EQ(h.fake.receivedFor(kStopRoute).at(0).body,
            R"({"packageIds":["tavu52-brisk-origin","tavu52-brisk-origin-debug-v3","pkg.q"]})");
  const std::vector<std::string> logs = logLines(h.record("d1"));
  EXPECT_EQ(logs.at(1), "停止用户已确认的冲突模型服务");
}

// A confirmation alone does not cause a stop. The status is asked because StopExisting is set, but
// with an empty list the step returns before the capabilities check, so the device list is already
// the second request.
TEST(DeploymentRunTest, NothingToStopSkipsTheStopStep) {
  RunHarness h;
  DeploymentRecord queued = h.queuedRecord();
  queued.StopExisting = true;  // confirmed, but the re-check finds nothing running
  testing::insertRecord(h.state(), queued);
  h.drive([&] { h.runner().runDeployment("d1"); });

  EXPECT_EQ(h.record("d1").Status, DeploymentStatus::Succeeded) << h.record("d1").Error;
  const std::vector<std::string> requests = requestLine(h.fake);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /devices/R5K-0001/process/status");
  EXPECT_EQ(requests[1], "GET /devices");
  EXPECT_TRUE(h.fake.receivedFor(kStopRoute).empty());
  EXPECT_EQ(std::ranges::count(logLines(h.record("d1")), "停止用户已确认的冲突模型服务"), 0);
}

TEST(DeploymentRunTest, RunDeadlineEndsAPreparationThatNeverFinishes) {
  // With a stall limit of zero the download that never moves is not given up as stalled, which
  // leaves the run's own deadline to end it. The error below must therefore name the deadline.
  RunHarness h({.stallLimit = Clock::Duration::zero()});
  h.fake.answer(kPrepareJobRoute, kDownloadRunning);
  testing::insertRecord(h.state(), h.queuedRecord());
  const Clock::TimePoint began = h.clock.now();
  h.drive([&] { h.runner().runDeployment("d1"); }, 10min);

  EXPECT_EQ(h.record("d1").Error, "准备模型失败: context deadline exceeded");
  // Six hours on the manual clock must have passed; an earlier end would mean that something other
  // than the deadline stopped the run.
  EXPECT_GE(h.clock.now() - began, 6h);
  EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));
}

// The Pi Agent file is a by-product of a deployment. Failing to write it costs the ready flag and
// adds one log line, while the path stays set and the model service counts as deployed.
TEST(DeploymentRunTest, PiAgentFileThatCannotBeWrittenLeavesTheDeploymentSucceeded) {
  RunHarness h;
  // A plain file where the folder of the Pi Agent files belongs.
  ASSERT_TRUE(writeFileAtomically((h.data.path() / "pi-agent").string(), ".pi-agent.tmp", "", 0600)
                  .has_value());
  testing::insertRecord(h.state(), h.queuedRecord());
  h.drive([&] { h.runner().runDeployment("d1"); });

  const DeploymentRecord r = h.record("d1");
  EXPECT_EQ(r.Status, DeploymentStatus::Succeeded);
  EXPECT_EQ(r.PiAgentConfigPath, "~/.pi/agent/models.json");
  EXPECT_FALSE(r.PiAgentConfigReady);
  EXPECT_EQ(std::ranges::count_if(logLines(r),
                                  [](const std::string& line) {
                                    return line.starts_with("Pi Agent 配置文件自动生成失败: ");
                                  }),
            1);
}

// A run cancelled at any stage leaves the cancelled record as the cancel
// action wrote it, stops no service itself, and removes its entries.
TEST(DeploymentRunTest, CancelledRunLeavesTheCancelledRecord) {
  struct Case {
    std::string name;
    std::map<std::string, Answer> answers;
    std::string reached;  // the route whose first request shows the stage
  };
  // Each case holds the run at one stage with an answer that never lets it go on: a job that keeps
  // running, a request that hangs, or a health check that stays negative. Only the cancel can end
  // the run in good time.
  const std::vector<Case> cases = {
      {"download", {{kPrepareJobRoute, kDownloadRunning}}, kPrepareJobRoute},
      {"load",
       {{kLoadJobRoute, json({{"jobId", "load-1"}, {"status", "running"}, {"progress", 40}})}},
       kLoadJobRoute},
      {"deploy", {{kDeployRoute, {.hang = true}}}, kDeployRoute},
      {"health wait",
       {{kHealthRoute, json({{"healthy", false}, {"statusCode", 503}, {"body", ""}})}},
       kHealthRoute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness h;
    for (const auto& [route, answer] : c.answers) {
      h.fake.answer(route, answer);
    }
    testing::insertRecord(h.state(), h.queuedRecord());
    // Runs on its own thread because the cancel has to arrive while the run is under way.
    auto run = std::async(std::launch::async, [&] { h.runner().runDeployment("d1"); });
    // The first request on the route proves that the stage was reached; cancelling earlier would
    // test another one.
    ASSERT_TRUE(h.advanceUntil([&] { return !h.fake.receivedFor(c.reached).empty(); }));
    h.cancel("d1");
    ASSERT_TRUE(h.advanceUntil([&] { return run.wait_for(0s) == std::future_status::ready; }));

    const DeploymentRecord r = h.record("d1");
    EXPECT_EQ(r.Status, DeploymentStatus::Canceled);
    EXPECT_EQ(r.Message, "部署已中止");
    // A cancel is not a failure, so the token's error must not end up in the record's error text.
    EXPECT_TRUE(r.Error.empty()) << r.Error;
    EXPECT_TRUE(h.fake.receivedFor(kStopRoute).empty());
    EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));
  }
}

// The service's stop leaves host jobs running: a stored job the host reports
// cancelled was cancelled by somebody, and its record closes as cancelled
// instead of downloading again.
TEST(DeploymentRunTest, AResumedJobTheHostCancelledClosesTheRecord) {
  RunHarness h;
  // The host knows the stored job but reports it as cancelled, and no cancel of this service came
  // before it.
  h.fake.answer(kPrepareJobRoute, json({{"jobId", "job-7"}, {"status", "canceled"}}));
  DeploymentRecord resumed = h.queuedRecord();
  resumed.Status = DeploymentStatus::Deploying;
  resumed.Stage = "downloading";
  resumed.Progress = 30;
  // The stored job makes the run skip the conflict stop and ask about job-7 instead of requesting
  // a new download.
  resumed.HostJob = HostWork{.kind = HostWorkKind::Download, .jobId = "job-7"};
  testing::insertRecord(h.state(), resumed);
  h.drive([&] { h.runner().runDeployment("d1"); });

  const DeploymentRecord r = h.record("d1");
  EXPECT_EQ(r.Status, DeploymentStatus::Canceled);
  EXPECT_EQ(logLines(r).back(), "主项目任务已被取消");
  // The closed record must let go of its job, or it would still point at work that has ended.
  EXPECT_FALSE(r.HostJob.has_value());
  EXPECT_TRUE(h.fake.receivedFor(kPrepareRoute).empty());
  EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));
}

// A run asks its record before every request that starts work on the host:
// a record closed under it (its run's token not fired) starts nothing more.
TEST(DeploymentRunTest, ARecordClosedUnderARunStartsNoHostWork) {
  RunHarness h;
  // Holds the run in resolvePod, before its first request that would start work on the host.
  h.fake.answer(kDevicesRoute, {.hang = true});
  testing::insertRecord(h.state(), h.queuedRecord());
  auto run = std::async(std::launch::async, [&] { h.runner().runDeployment("d1"); });
  ASSERT_TRUE(h.fake.waitForRequests(kDevicesRoute, 1, 10s));
  {
    // Writes the cancel straight into the store instead of using h.cancel, so the run's token
    // stays unfired and only the record's refusal can hold the run back.
    RecordStore::Edit edit(h.state());
    const Time now = edit.now();
    edit.commit("d1", cancelDeployment(now), OnWriteFailure::Keep).ignoreError();
  }
  // The standing answer is replaced before the held request is let go, so a repeated device query
  // would not hang again.
  h.fake.answer(kDevicesRoute, {});
  h.fake.releaseHangs(200);
  ASSERT_TRUE(h.advanceUntil([&] { return run.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(h.fake.receivedFor(kPrepareRoute).empty());
  EXPECT_EQ(h.record("d1").Status, DeploymentStatus::Canceled);
}

TEST(DeploymentRunTest, RunWaitingForAnotherPreparationCanBeCancelled) {
  RunHarness h;
  h.fake.answer(kPrepareJobRoute, kDownloadRunning);
  testing::insertRecord(h.state(), h.queuedRecord("d0"));
  testing::insertRecord(h.state(), h.queuedRecord("d1"));
  auto first = std::async(std::launch::async, [&] { h.runner().runDeployment("d0"); });
  ASSERT_TRUE(h.advanceUntil([&] { return !h.fake.receivedFor(kPrepareJobRoute).empty(); }));
  auto second = std::async(std::launch::async, [&] { h.runner().runDeployment("d1"); });
  // prepareRuntimeImage shows this stage before it waits for the gate, so seeing it means that d1
  // has come to the preparation while d0 still holds the gate.
  ASSERT_TRUE(h.advanceUntil([&] { return h.record("d1").Stage == "downloading"; }));

  h.cancel("d1");
  ASSERT_TRUE(h.advanceUntil([&] { return second.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(h.record("d1").Status, DeploymentStatus::Canceled);
  EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));
  // Only the first run reached the pod; the second never passed the gate.
  EXPECT_EQ(h.fake.receivedFor(kImageStatusRoute).size(), 1u);
  // Cancelling the waiting run must not disturb the one that holds the gate.
  EXPECT_EQ(h.record("d0").Status, DeploymentStatus::Deploying);

  // The download of d0 never finishes by itself, and the future of std::async blocks in its
  // destructor until the run returns, so the test has to cancel it too.
  h.cancel("d0");
  ASSERT_TRUE(h.advanceUntil([&] { return first.wait_for(0s) == std::future_status::ready; }));
}

TEST(DeploymentRunTest, LateRunLeavesTheNewerRunsEntries) {
  RunHarness h;
  // The first poll keeps the late run going while a newer one registers; the next one fails the
  // job and lets the late run leave.
  h.fake.answerSequence(kPrepareJobRoute,
                        {kDownloadRunning, json({{"jobId", "job-1"}, {"status", "failed"}})});
  testing::insertRecord(h.state(), h.queuedRecord());
  auto late = std::async(std::launch::async, [&] { h.runner().runDeployment("d1"); });
  ASSERT_TRUE(h.advanceUntil([&] { return !h.fake.receivedFor(kPrepareJobRoute).empty(); }));
  int newerCancelled = 0;
  // Takes over the entry of "d1" while the late run is still working. The counter shows whether
  // anything cancels the newer run by mistake.
  std::optional<RunRegistry::StartedRun> newer = h.runs().beginRun(h.state(), 
      "d1", [](const DeploymentRecord&) { return true; }, [&] { ++newerCancelled; });
  ASSERT_TRUE(newer.has_value());

  ASSERT_TRUE(h.advanceUntil([&] { return late.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(h.record("d1").Status, DeploymentStatus::Failed);
  // On its way out the late run may remove only an entry of its own; removing by ID alone would
  // take away the newer run's.
  EXPECT_TRUE(testing::hasRun(h.runs(), "d1"));
  EXPECT_EQ(newerCancelled, 0);
  // The handle owns the newer entry, which goes when the handle does.
  newer.reset();
  EXPECT_FALSE(testing::hasRun(h.runs(), "d1"));
}

// A deploy request that hangs must not hold up the shutdown: closing the server has to end the
// run, and the record has to be on disk in the state the next start will read.
TEST(DeploymentRunTest, ClosingTheServerEndsABackgroundRunPromptly) {
  RunHarness h;
  h.fake.answer(kDeployRoute, {.hang = true});
  testing::insertRecord(h.state(), h.queuedRecord());
  h.runner().startDeployment("d1");
  ASSERT_TRUE(h.advanceUntil([&] { return !h.fake.receivedFor(kDeployRoute).empty(); }));

  h.server->Close();
  ASSERT_TRUE(h.advanceUntil([&] { return !testing::hasRun(h.runs(), "d1"); }));
  testing::waitForRuns(h.runner());
  // The hanging deploy request was given up, not waited for.
  EXPECT_EQ(h.fake.receivedFor(kDeployRoute).size(), 1u);
  const auto file = readFile((h.data.path() / "deployments.json").string());
  ASSERT_TRUE(file.has_value());
  const nlohmann::json stored = nlohmann::json::parse(*file);
  ASSERT_EQ(stored.size(), 1u);
  // The stop ended the run; the record stays in progress for the next start.
  EXPECT_EQ(h.record("d1").Status, DeploymentStatus::Deploying);
  // Status and message on disk must match the record in memory, so nothing of the last update is
  // lost with the process.
  EXPECT_EQ(stored[0]["status"], statusWord(h.record("d1").Status));
  EXPECT_EQ(stored[0]["message"], h.record("d1").Message);
}

}  // namespace
}  // namespace nbx
