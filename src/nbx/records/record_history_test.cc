// One fixed history of records, driven through the record store on a
// manual clock the way the API's actions and the runs drive it, ends in a
// record file and in answers that must match the checked-in golden files
// byte for byte. A change to how records are changed must leave both as
// they are.
//
// To write the golden files anew (after a deliberate change of the file or
// of an answer), run this test with NBX_UPDATE_GOLDEN=1 and review the diff.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "nbx/catalog/deployment_mode.h"
#include "nbx/client/pi_agent.h"
#include "nbx/records/record_store.h"
#include "nbx/records/run_registry.h"
#include "nbx/records/transitions.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using std::chrono::seconds;
using testing::TempDir;

constexpr std::string_view kAPIKey = "golden-key";

// The image reference depends on the build's registry settings; the golden
// files hold a placeholder in its place.
std::string withoutBuildSettings(std::string text) {
  const std::string image = runtimeImageReference();
  for (std::size_t at = text.find(image); at != std::string::npos; at = text.find(image, at)) {
    text.replace(at, image.size(), "<runtime-image>");
  }
  return text;
}

std::string goldenPath(std::string_view name) {
  return std::string(NBX_GOLDEN_DIR) + "/record_history/" + std::string(name);
}

// Compares `got` with the golden file, or writes it when NBX_UPDATE_GOLDEN is set.
void expectGolden(std::string_view name, const std::string& got) {
  const std::string path = goldenPath(name);
  if (std::getenv("NBX_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  const auto want = readFile(path);
  ASSERT_TRUE(want.has_value()) << path;
  EXPECT_TRUE(got == *want) << name << " differs from " << path << "; got:\n" << got;
}

Device pod(std::string serial, std::string name, bool online) {
  return Device{.serialNumber = std::move(serial),
                .name = std::move(name),
                .model = "R5000",
                .online = online};
}

ArtifactFileProgress imageFile(std::string status, std::int64_t done, std::int32_t percent) {
  return {.role = "runtime-image",
          .name = "runtime.tar",
          .status = std::move(status),
          .downloadedBytes = done,
          .totalBytes = 136913408000,
          .progress = percent};
}

// A snapshot of the image preparation with its transfer figures.
ArtifactProgress preparation(std::string phase, std::int64_t current, std::int64_t total,
                             std::int64_t speed, std::int64_t eta, std::int32_t filePercent) {
  return {.TotalFiles = 1,
          .CompletedFiles = phase == "completed" ? 1 : 0,
          .CurrentFile = "runtime.tar",
          .CurrentFileIndex = 1,
          .Progress = filePercent,
          .Phase = std::move(phase),
          .Transfer = {.CurrentBytes = current,
                       .TotalBytes = total,
                       .SpeedBytesPerSecond = speed,
                       .ETASeconds = eta},
          .Files = {imageFile("downloading", current, filePercent)}};
}

StageProgress shown(std::string_view stage, std::string message, int progress, int phase) {
  return {.stage = std::string(stage),
          .message = std::move(message),
          .progress = progress,
          .phaseProgress = phase};
}

class RecordHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = RecordStore::open((dir_.path() / "deployments.json").string(),
                                    std::string(kAPIKey), clock_, runs_);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    state_ = std::move(*opened);
  }

  void tick(int secs) { clock_.advance(seconds(secs)); }
  Time now() const { return clock_.wallNow(); }

  // A run's change, as the runs apply it.
  void run(const std::string& id, const Transition& change) {
    EXPECT_TRUE(state_->updateRecord(id, change)) << id;
  }
  // An action's change, as the API applies it.
  void act(const std::string& id, const Transition& change) {
    RecordStore::Edit edit(*state_);
    EXPECT_TRUE(edit.commit(id, change, OnWriteFailure::Restore).has_value()) << id;
  }

  // The create action: one new queued record per pod.
  void create(const std::vector<std::pair<std::string, Device>>& pods, std::string_view user,
              const CreateTerms& terms) {
    const Result<DeploymentSettings> settings = normalizeDeploymentSettings(terms);
    ASSERT_TRUE(settings.has_value()) << settings.error().text;
    RecordStore::Edit edit(*state_);
    std::vector<RecordStore::Edit::Change> changes;
    for (const auto& [id, device] : pods) {
      changes.push_back({.id = id,
                         .create = true,
                         .transition = queueNewDeployment(*settings, terms, device, user,
                                                          state_->modelAPIKey(), edit.now())});
    }
    ASSERT_TRUE(edit.commitAll(changes, OnWriteFailure::Restore).has_value());
  }

  // The download of the runtime image, tick by tick, as far as `upTo` bytes.
  void download(const std::string& id, std::int64_t upTo) {
    constexpr std::int64_t kTotal = 136913408000;
    for (std::int64_t done = upTo / 4; done <= upTo; done += upTo / 4) {
      tick(30);
      const int percent = static_cast<int>(done * 100 / kTotal);
      run(id, showPreparation(shown(kStageDownloading, "下载AI模型", 10 + percent / 4, percent),
                              preparation("downloading", done, kTotal, 400'000'000,
                                          (kTotal - done) / 400'000'000, percent)));
    }
  }

  TempDir dir_;
  ManualClock clock_;
  RunRegistry runs_;
  std::unique_ptr<RecordStore> state_;
};

TEST_F(RecordHistoryTest, FileAndAnswersStayByteForByte) {
  CreateTerms custom;
  custom.mode = "custom";
  custom.concurrency = 4;
  custom.contextLength = 131072;
  custom.stopExisting = true;
  custom.stopProtected = true;
  custom.protectedProcessIds = {"proc-7"};
  create({{"rec-a", pod("SN-A", "Pod A", true)}, {"rec-b", pod("SN-B", "  ", false)}}, "u1",
         custom);
  CreateTerms preset;
  preset.mode = std::string(kModeSingleStream);
  tick(5);
  create({{"rec-c", pod("SN-C", "Pod C", true)}, {"rec-d", pod("SN-D", "Pod D", true)}}, "u2",
         preset);

  // rec-a: checks, downloads, loads, starts and fails on the host.
  tick(2);
  run("rec-a", showRunStep({DeploymentStatus::Deploying, kStageChecking, 1, 20}));
  state_->appendRecordLog("rec-a", "算力舱环境检查通过");
  run("rec-a",
      followHostWork({.kind = HostWorkKind::Download, .jobId = "job-1", .serialNumber = "SN-A"}));
  download("rec-a", 136913408000);
  tick(3);
  // A late tick that reports fewer bytes: the guards keep the figures.
  run("rec-a", showPreparation(shown(kStageDownloading, "下载AI模型", 20, 40),
                               preparation("downloading", 1000, 136913408000, 5, 7, 1)));
  tick(10);
  run("rec-a", showPreparation(shown(kStageLoading, "正在加载镜像", 60, 30),
                               preparation("loading", 41074022400, 136913408000, 0, 0, 30)));
  run("rec-a", endHostWork());
  tick(20);
  run("rec-a", showRunStep({DeploymentStatus::None, kStageStarting, kServiceStartProgress, 0}));
  run("rec-a", followHostWork(
                   {.kind = HostWorkKind::ServiceStart, .serialNumber = "SN-A", .sentAt = now()}));
  tick(40);
  run("rec-a", showStartup(shown(kStageLoadingWeights, "加载AI模型权重", 84, 50), 60'000'000'000,
                           120'000'000'000, true));
  tick(15);
  run("rec-a", showStoppingFailedStart(FailedStartCause::Failed));
  run("rec-a", endHostWork());
  tick(5);
  const Time failedAt = now();
  run("rec-a", failDeployment("模型服务启动失败: tavu52-brisk-origin exited", "", failedAt));
  EXPECT_FALSE(state_->updateRecord("rec-a", endHostWork()));  // a final record takes no run change
  state_->appendEndedRunLog("rec-a", failedAt, "已停止启动失败的模型服务");

  // rec-b: downloads, and the user cancels; the host confirms the job's end.
  tick(1);
  run("rec-b", showRunStep({DeploymentStatus::Deploying, kStageChecking, 1, 0}));
  run("rec-b",
      followHostWork({.kind = HostWorkKind::Download, .jobId = "job-2", .serialNumber = "SN-B"}));
  download("rec-b", 20'000'000'000);
  tick(4);
  act("rec-b", cancelDeployment(now()));
  const HostRelease cancelRelease{
      .reason = ReleaseReason::Cancel,
      .job = HostWork{.kind = HostWorkKind::Download, .jobId = "job-2", .serialNumber = "SN-B"}};
  act("rec-b", beginRelease(cancelRelease, now()));
  tick(1);
  act("rec-b", noteJobReleased());
  act("rec-b", closeRelease(now()));

  // rec-a: retried, runs to its success; the Pi Agent file could not be written.
  tick(60);
  act("rec-a", resetRecordForRetry("用户重试部署", now(), kAPIKey)
                   .then(noteLine("已清理算力舱磁盘空间 12.5 GiB", now())));
  tick(1);
  run("rec-a", showRunStep({DeploymentStatus::Deploying, kStageChecking, 1, 0}));
  tick(2);
  run("rec-a", showRunStep({DeploymentStatus::None, kStagePulling, kImageReadyProgress, 100}));
  tick(2);
  run("rec-a", showRunStep({DeploymentStatus::None, kStageStarting, kServiceStartProgress, 0}));
  tick(30);
  run("rec-a", showStartup(shown(kStageInitializingKv, "初始化 KV Cache", 90, 40), 119'000'000'000,
                           120'000'000'000, false));
  tick(30);
  run("rec-a", completeDeployment("http://10.0.0.7:8005/v1", kPiAgentConfigPath,
                                  Result<void>(fail(errorf("permission denied"))), now()));
  tick(2);
  act("rec-a", noteServiceProbe(now()));
  act("rec-a", showServiceVerdict(ServiceVerdict::Healthy, "部署成功", std::nullopt,
                                  "AI 模型运行正常", now()));

  // rec-a: stopped and started again, with its Pi Agent file this time; its model stops
  // answering, it is renamed, and its pod goes offline.
  tick(300);
  act("rec-a", beginRelease({.reason = ReleaseReason::Stop, .stopService = true}, now()));
  act("rec-a", noteServiceReleased());
  act("rec-a", closeRelease(now()));
  tick(120);
  act("rec-a", restartWithCurrentProfile(now(), kAPIKey));
  tick(45);
  run("rec-a", showStartup(shown(kStageLoadingWeights, "加载AI模型权重", 85, 60), 70'000'000'000,
                           120'000'000'000, true));
  tick(45);
  run("rec-a",
      completeDeployment("http://10.0.0.7:8005/v1", kPiAgentConfigPath, Result<void>{}, now()));
  state_->setPiAgentConfigReady("rec-a", kPiAgentConfigPath);
  tick(4);
  const Time unhealthySince = now();
  act("rec-a", noteServiceProbe(now()));
  tick(4);
  act("rec-a", noteServiceProbe(now()).then(
                   showServiceVerdict(ServiceVerdict::Unhealthy, "AI 模型服务无响应",
                                      unhealthySince, "AI 模型服务无响应：模型服务已退出", now())));
  tick(5);
  act("rec-a", renameDevice("实验室一号"));
  state_->showPods("u1", {pod("SN-A", "实验室一号", false), pod("SN-B", "", true)});

  // rec-c stays in its startup, following its service start, with byte counts; rec-d is
  // deleted.
  tick(3);
  run("rec-c", showRunStep({DeploymentStatus::Deploying, kStageChecking, 1, 0}));
  download("rec-c", 80'000'000'000);
  tick(7);
  run("rec-c", followHostWork(
                   {.kind = HostWorkKind::ServiceStart, .serialNumber = "SN-C", .sentAt = now()}));
  run("rec-c", showStartup(shown(kStageLoadingWeights, "加载AI模型权重", 82, 25), 30'000'000'000,
                           120'000'000'000, true));
  tick(1);
  {
    RecordStore::Edit edit(*state_);
    ASSERT_TRUE(edit.remove("rec-d").has_value());
  }

  const auto file = readFile((dir_.path() / "deployments.json").string());
  ASSERT_TRUE(file.has_value());
  expectGolden("deployments.json", withoutBuildSettings(*file));

  // Each record as the API reads it out.
  std::string answers;
  for (const auto& [id, user] : {std::pair{"rec-a", "u1"}, {"rec-b", "u1"}, {"rec-c", "u2"}}) {
    const std::optional<DeploymentRecord> record = state_->cloneUserRecord(id, user);
    ASSERT_TRUE(record.has_value()) << id;
    answers += json::encode(*record);
    answers += '\n';
  }
  EXPECT_FALSE(state_->cloneRecord("rec-d").has_value());
  expectGolden("answers.jsonl", withoutBuildSettings(answers));
}

}  // namespace
}  // namespace nbx
