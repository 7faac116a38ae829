// How the service ends its work on the host, through the real front against
// the fake bridge on a clock that stands still: one cancel per job, a cancel
// the host refused kept and sent again, actions on one record in turn, a
// release stored before the host is asked and finished after a crash, and a
// failed write of the record file written again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "nbx/records/record_file.h"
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

const std::string kPrepareCancel = "POST /artifacts/prepare/{job}/cancel";
const HostWork kStoredDownload{.kind = HostWorkKind::Download, .jobId = "job-7"};
const HostWork kStoredStart{.kind = HostWorkKind::ServiceStart,
                            .serialNumber = std::string(testing::kFakeSerial)};

json body(const HttpClientResponse& r) { return json::parse(r.body); }

// The record `id` as the record file holds it: what a crash would leave.
// Read without opening a store, which could write the file itself.
std::optional<DeploymentRecord> inFile(const std::filesystem::path& file, const std::string& id) {
  std::ifstream in(file);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  Result<StoredRecords> stored = parseRecordFile(text, "k");
  if (!stored) {
    ADD_FAILURE() << stored.error().text;
    return std::nullopt;
  }
  for (DeploymentRecord& record : stored->records) {
    if (record.ID == id) {
      return std::move(record);
    }
  }
  return std::nullopt;
}

std::filesystem::path recordFile(Api& api) {
  return api.service.data().path() / std::string(kRecordFileName);
}

const Answer kCancelTaken{.body = R"({"jobId":"job-7","status":"canceled"})"};

// A record that stores a download job whose cancel the host refuses.
void insertWithRefusedJob(Api& api, std::string_view status, std::string_view stage) {
  DeploymentRecord r = api.insert("d1", status, stage);
  r.HostJob = kStoredDownload;
  testing::insertRecord(api.state(), r);
  api.fake.answer(kPrepareCancel, {.status = 409, .body = R"({"detail":"job locked"})"});
}

// A deployment in its service start, which a cancel or delete stops.
void insertStarting(Api& api) {
  DeploymentRecord r = api.insert("d1", "deploying", "loading_weights");
  r.Progress = 84;
  r.HostJob = kStoredStart;
  testing::insertRecord(api.state(), r);
}

// The user's cancel ends the run and its download job: the run's own guard
// and the cancel's release together send one cancel to the host.
TEST(HostWorkTest, OneCancelPerJob) {
  Api api;
  api.insert("d1", "queued", "queued");
  api.service.server().runner().startDeployment("d1");
  ASSERT_TRUE(eventually([&] { return api.record("d1").HostJob.has_value(); }));

  const HttpClientResponse canceled = api.call("POST", "/api/v1/deployments/d1/cancel");
  EXPECT_EQ(canceled.status, 200);
  EXPECT_EQ(body(canceled)["status"], "canceled");
  testing::waitForRuns(api.service.server().runner());
  EXPECT_EQ(api.fake.receivedFor(kPrepareCancel).size(), 1u);
  EXPECT_FALSE(api.record("d1").HostJob.has_value());
}

// A cancel the host refused answers 200 with the record, which says so and
// keeps the job; no new work starts on the pod beside it, and the next
// cancel asks the host again.
TEST(HostWorkTest, ARefusedCancelIsKeptAndSentAgain) {
  Api api;
  insertWithRefusedJob(api, "deploying", "downloading");

  const HttpClientResponse refused = api.call("POST", "/api/v1/deployments/d1/cancel");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(body(refused)["status"], "canceled");
  EXPECT_EQ(body(refused)["message"], "部署已中止，但主项目任务未能取消");
  EXPECT_TRUE(body(refused)["error"].get<std::string>().starts_with("取消主项目任务失败: "));
  EXPECT_TRUE(body(refused)["error"].get<std::string>().contains("job locked"));
  EXPECT_FALSE(body(refused).contains("release"));
  EXPECT_EQ(api.log.linesWith("event=release_failed").size(), 1u);
  EXPECT_NE(api.log.linesWith("event=release_failed").at(0).find("level=warn"), std::string::npos);
  const std::optional<DeploymentRecord> stored = inFile(recordFile(api), "d1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->HostJob, kStoredDownload);
  EXPECT_FALSE(stored->Release.has_value());

  // A new deployment on the pod first ends that job; the host refuses again.
  const HttpClientResponse create = api.call(
      "POST", "/api/v1/deployments",
      json{{"serialNumber", testing::kFakeSerial}, {"mode", "single-stream"}});
  EXPECT_EQ(create.status, 502) << create.body;
  EXPECT_TRUE(api.fake.receivedFor(kPrepareRoute).empty());
  EXPECT_EQ(testing::recordCount(api.state()), 1u);

  api.fake.answer(kPrepareCancel, kCancelTaken);
  const HttpClientResponse again = api.call("POST", "/api/v1/deployments/d1/cancel");
  EXPECT_EQ(body(again)["message"], "部署已中止");
  EXPECT_EQ(api.fake.receivedFor(kPrepareCancel).size(), 3u);
  EXPECT_FALSE(api.record("d1").HostJob.has_value());
}

// A retry of a failed record that still holds a job it could not cancel
// first ends that job, and starts nothing while the host refuses.
TEST(HostWorkTest, ARetryFirstEndsTheJobItsRecordHolds) {
  Api api;
  insertWithRefusedJob(api, "failed", "failed");
  EXPECT_EQ(api.call("POST", "/api/v1/deployments/d1/retry").status, 502);
  EXPECT_EQ(api.record("d1").Status, DeploymentStatus::Failed);
  EXPECT_EQ(api.record("d1").HostJob, kStoredDownload);

  api.fake.answer(kPrepareCancel, kCancelTaken);
  EXPECT_EQ(api.call("POST", "/api/v1/deployments/d1/retry").status, 202);
  EXPECT_EQ(api.fake.receivedFor(kPrepareCancel).size(), 2u);
  EXPECT_FALSE(api.record("d1").HostJob.has_value());
}

// A second action on a record waits for the first, then answers as the
// record then stands: the host gets one stop unless the first one failed.
TEST(HostWorkTest, ActionsOnOneRecordTakeTurns) {
  struct Case {
    std::string name;
    std::string first;  // "cancel" or "delete"
    int stopStatus;     // how the host answers the first stop
    int wantFirst;
    int wantSecond;  // of a delete that came while the first waited for the host
    std::size_t wantStops;
  };
  const std::vector<Case> cases = {
      {"two deletes, the stop lands", "delete", 200, 204, 404, 1},
      {"two deletes, the stop fails", "delete", 503, 502, 204, 2},
      {"a cancel, then a delete", "cancel", 200, 200, 204, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api api;
    insertStarting(api);
    api.fake.answer(kStopRoute, {.hang = true});
    const auto act = [&](const std::string& action) {
      return action == "cancel" ? api.call("POST", "/api/v1/deployments/d1/cancel")
                                : api.call("DELETE", "/api/v1/deployments/d1");
    };
    auto first = std::async(std::launch::async, act, c.first);
    ASSERT_TRUE(api.fake.waitForRequests(kStopRoute, 1, 10s));
    auto second = std::async(std::launch::async, act, "delete");
    api.fake.answer(kStopRoute, {});
    api.fake.releaseHangs(c.stopStatus);
    const HttpClientResponse firstAnswer = first.get();
    EXPECT_EQ(firstAnswer.status, c.wantFirst) << firstAnswer.body;
    if (c.wantFirst == 502) {
      EXPECT_TRUE(body(firstAnswer)["error"].get<std::string>().starts_with("停止 AI 模型失败: "));
    }
    EXPECT_EQ(second.get().status, c.wantSecond);
    EXPECT_EQ(api.fake.receivedFor(kStopRoute).size(), c.wantStops);
    EXPECT_FALSE(testing::storedRecord(api.state(), "d1").has_value());
  }
}

// A delete writes what it releases before it asks the host, and clears each
// part once the host confirmed it. A crash at any step leaves a file from
// which the next start finishes the delete: the host is asked for what is
// left, and the record goes.
TEST(HostWorkTest, APendingReleaseSurvivesACrashAtEachStep) {
  Api api;
  insertStarting(api);
  api.fake.answer(kStopRoute, {.hang = true});
  api.fake.answer(kRemoveRoute, {.hang = true});
  auto deleted = std::async(std::launch::async,
                            [&] { return api.call("DELETE", "/api/v1/deployments/d1"); });

  struct Step {
    std::string name;
    std::string snapshot;  // the record file during the step
    std::vector<std::string> wantAfterRestart;  // what the next start asks of the host
  };
  std::vector<Step> steps;
  const auto snapshot = [&] {
    std::ifstream file(recordFile(api));
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  ASSERT_TRUE(api.fake.waitForRequests(kStopRoute, 1, 10s));
  {
    const std::optional<DeploymentRecord> stored = inFile(recordFile(api), "d1");
    ASSERT_TRUE(stored && stored->Release);
    EXPECT_EQ(stored->Status, DeploymentStatus::Canceled);
    EXPECT_EQ(stored->Release->reason, ReleaseReason::Delete);
    EXPECT_TRUE(stored->Release->stopService && stored->Release->removeService);
    EXPECT_EQ(stored->HostJob, kStoredStart);
    EXPECT_EQ(stored->Message, "正在删除部署，等待主项目结束任务");
  }
  steps.push_back({"while the stop is asked", snapshot(), {kStopRoute, kRemoveRoute}});
  api.fake.releaseHangs(200);
  ASSERT_TRUE(api.fake.waitForRequests(kRemoveRoute, 1, 10s));
  {
    const std::optional<DeploymentRecord> stored = inFile(recordFile(api), "d1");
    ASSERT_TRUE(stored && stored->Release);
    EXPECT_FALSE(stored->Release->stopService);
    EXPECT_TRUE(stored->Release->removeService);
    EXPECT_FALSE(stored->HostJob.has_value());
  }
  steps.push_back({"while the removal is asked", snapshot(), {kRemoveRoute}});
  api.fake.answer(kRemoveRoute, {});
  api.fake.releaseHangs(200);
  EXPECT_EQ(deleted.get().status, 204);
  EXPECT_FALSE(inFile(recordFile(api), "d1").has_value());

  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    testing::FakeBridge host;
    testing::TempDir data;
    std::ofstream(data.path() / std::string(kRecordFileName)) << step.snapshot;
    auto restarted = NewServer(host.url(), data.path().string(), api.clock);
    ASSERT_TRUE(restarted.has_value()) << restarted.error().text;
    (*restarted)->runner().resumeInterrupted();
    testing::waitForRuns((*restarted)->runner());
    std::vector<std::string> asked;
    for (const std::string& route : {kStopRoute, kRemoveRoute}) {
      if (!host.receivedFor(route).empty()) {
        asked.push_back(route);
      }
    }
    EXPECT_EQ(asked, step.wantAfterRestart);
    EXPECT_FALSE(testing::storedRecord((*restarted)->state(), "d1").has_value());
    EXPECT_FALSE(inFile(data.path() / std::string(kRecordFileName), "d1").has_value());
  }
}

// A change kept in memory after a failed write reaches the file within 5 s
// once the disk takes it again; each failed try and the landing are logged.
TEST(HostWorkTest, AFailedWriteIsWrittenAgain) {
  Api api;
  api.insert("d1", "queued", "queued");
  ASSERT_TRUE(api.state().flush().has_value());
  const std::filesystem::path blocker = recordFile(api).string() + ".tmp";
  std::filesystem::create_directory(blocker);

  EXPECT_EQ(api.call("POST", "/api/v1/deployments/d1/cancel").status, 500);
  EXPECT_EQ(inFile(recordFile(api), "d1")->Status, DeploymentStatus::Queued);
  EXPECT_FALSE(api.log.linesWith("event=records_write_failed").empty());
  EXPECT_NE(api.log.linesWith("event=records_write_failed").at(0).find("level=error"),
            std::string::npos);

  std::filesystem::remove(blocker);
  ASSERT_TRUE(api.clock.waitForWaiters(1, std::chrono::milliseconds(10000)));
  api.clock.advance(5s);
  EXPECT_TRUE(eventually([&] {
    const std::optional<DeploymentRecord> stored = inFile(recordFile(api), "d1");
    return stored && stored->Status == DeploymentStatus::Canceled;
  }));
  EXPECT_TRUE(eventually([&] { return !api.log.linesWith("event=records_written").empty(); }));
}

}  // namespace
}  // namespace nbx
