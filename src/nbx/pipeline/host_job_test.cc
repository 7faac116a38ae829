// The host job loop against the fake bridge, on a manual clock: a stored job
// is asked first, a request that starts a job is sent again only when the
// host surely did not act, a job that stands still is started again, and
// the guard cancels a job on every way out.
#include "nbx/pipeline/host_job.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "nbx/pipeline/artifact_download.h"
#include "nbx/pipeline/image_preparation.h"
#include "nbx/pipeline/retry.h"
#include "support/clock_driver.h"
#include "support/fake_bridge.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridge;
using Answer = FakeBridge::Answer;

const std::string kPrepare = "POST /artifacts/prepare";
const std::string kPrepareJob = "GET /artifacts/prepare/{job}";
const std::string kPrepareCancel = "POST /artifacts/prepare/{job}/cancel";
const std::string kLoad = "POST /devices/{sn}/images/load";
const std::string kLoadJob = "GET /devices/{sn}/images/load/{job}";
const std::string kLoadCancel = "POST /devices/{sn}/images/load/{job}/cancel";

Answer download(std::string_view status, std::int64_t bytes = 0, std::string_view jobID = "job-7") {
  return {.body = fmt::format(R"({{"jobId":"{}","status":"{}","phase":"downloading",)"
                              R"("currentBytes":{},"error":"{}"}})",
                              jobID, status, bytes, status == "failed" ? "checksum mismatch" : "")};
}

struct Outcome {
  std::string error;  // "": succeeded
  std::vector<std::string> log;
  std::vector<std::string> events;  // "retry <call> <attempt>", "outage began|ended", "stalled"
};

// Runs one download step, moving the clock a second whenever it waits.
Outcome runDownload(FakeBridge& fake, HostJobPolicy policy = {},
                    std::optional<std::string> stored = std::nullopt) {
  ManualClock clock;
  const HostBridge bridge(fake.url());
  return testing::runOnManualClock(clock, 1s, [&] {
    Outcome out;
    const StepEvents events{
        .retry =
            [&](std::string_view call, int attempt, const Error&) {
              out.events.push_back(fmt::format("retry {} {}", call, attempt));
            },
        .outage =
            [&](const Error* error) {
              out.events.emplace_back(error != nullptr ? "outage began" : "outage ended");
            },
        .stalled = [&](std::string_view) { out.events.emplace_back("stalled"); }};
    const auto done = downloadRuntimeImage(
        Context::background(clock), bridge, "u1", runtimeImageDescriptor(),
        {.onLogLine = [&](std::string_view line) { out.log.emplace_back(line); },
         .events = &events},
        policy, stored);
    if (!done) {
      out.error = done.error().error.text;
    }
    return out;
  });
}

TEST(HostJobTest, AStoredJobIsAskedBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::vector<Answer> polls;  // of the stored job, then of any new one
    std::string wantError;
    std::size_t wantPrepares;
  };
  const std::vector<Case> cases = {
      {"running: followed", {download("running", 5), download("succeeded")}, "", 0},
      {"succeeded: the step's result", {download("succeeded")}, "", 0},
      {"failed: the step's failure", {download("failed")}, "checksum mismatch", 0},
      {"cancelled by somebody: the step ends", {download("canceled")}, "主项目任务已被取消", 0},
      {"unknown to the host: a new job",
       {{.status = 404, .body = R"({"detail":"no such job"})"}, download("succeeded", 0, "job-1")},
       "",
       1},
      {"host not up yet: asked until it answers",
       {{.drop = true},
        {.status = 503},
        {.status = 502},
        download("running", 5),
        download("succeeded")},
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge fake;
    fake.answerSequence(kPrepareJob, c.polls);
    const Outcome out = runDownload(fake, {}, "job-7");
    EXPECT_EQ(out.error, c.wantError);
    EXPECT_EQ(fake.receivedFor(kPrepare).size(), c.wantPrepares);
    ASSERT_FALSE(fake.receivedFor(kPrepareJob).empty());
    EXPECT_TRUE(fake.receivedFor(kPrepareJob).front().path.ends_with("/job-7"));
    EXPECT_TRUE(fake.receivedFor(kPrepareCancel).empty());
  }
}

// A request that starts work is sent again only when the host surely did
// not act on it; otherwise a job id in the failing answer is followed (or
// cancelled when the failure ends the step), and without one the step fails.
TEST(HostJobTest, ARequestThatStartsWorkIsSentAgainOnlyWhenTheHostDidNotAct) {
  struct Case {
    std::string name;
    Answer first;
    bool sentAgain;
    bool succeeds;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"503: the host did not act",
       {.status = 503, .body = R"({"detail":"busy"})"},
       true,
       true,
       false},
      {"500 without a job", {.status = 500, .body = R"({"detail":"boom"})"}, false, false, false},
      {"502 without a job", {.status = 502}, false, false, false},
      {"answer lost", {.drop = true}, false, false, false},
      {"500 naming its job: followed",
       {.status = 500, .body = R"({"jobId":"job-1","status":"failed","error":"proxy"})"},
       false,
       true,
       false},
      {"400 naming its job: cancelled",
       {.status = 400, .body = R"({"jobId":"job-1","error":"bad request"})"},
       false,
       false,
       true},
  };
  for (const std::string& request : {kPrepare, kLoad}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(request + ": " + c.name);
      FakeBridge fake;
      fake.answerSequence(
          request, {c.first,
                    {.status = 200,
                     .body = request == kPrepare ? R"({"jobId":"job-1","status":"queued"})"
                                                 : R"({"jobId":"load-1","status":"queued"})"}});
      ManualClock clock;
      const HostBridge bridge(fake.url());
      const auto prepared = testing::runOnManualClock(clock, 1s, [&] {
        return prepareRuntimeImageWithProgress(Context::background(clock), bridge, "R5K-0001", "u1",
                                               {}, runtimeImageDescriptor());
      });
      EXPECT_EQ(prepared.has_value(), c.succeeds) << (prepared ? "" : prepared.error().error.text);
      EXPECT_EQ(fake.receivedFor(request).size(), c.sentAgain ? 2u : 1u);
      EXPECT_EQ(fake.receivedFor(request == kPrepare ? kPrepareCancel : kLoadCancel).size(),
                c.cancelled ? 1u : 0u);
    }
  }
  // Reads, polls, stops and cancels are asked again after any transient failure.
  const Error lost{.text = "Empty reply from server", .transient = true};
  const Error refused{.text = "Connection refused", .transient = true, .unacted = true};
  EXPECT_TRUE(sendsAgain(Resend::Transient, lost));
  EXPECT_FALSE(sendsAgain(Resend::Unacted, lost));
  EXPECT_TRUE(sendsAgain(Resend::Unacted, refused));
}

TEST(HostJobTest, AJobThatStandsStillIsStartedAgainTwiceThenFails) {
  const Answer stuck = download("running", 40, "job-1");
  {
    SCOPED_TRACE("always stuck");
    FakeBridge fake;
    fake.answer(kPrepareJob, stuck);
    const Outcome out = runDownload(fake, {.stallLimit = 10s});
    EXPECT_EQ(out.error, "主项目任务连续 3 次超过 10s 没有进展，已取消");
    EXPECT_EQ(fake.receivedFor(kPrepare).size(), 3u);
    EXPECT_EQ(fake.receivedFor(kPrepareCancel).size(), 3u);
    const auto notes = std::ranges::count_if(out.log, [](const std::string& line) {
      return line.starts_with(
          "主项目任务已 5s 没有进展（字节 40、进度 0%、阶段 downloading 未变化）");
    });
    EXPECT_EQ(notes, 3) << ::testing::PrintToString(out.log);
    // Each note and each restart is a stall event too.
    EXPECT_EQ(out.events, std::vector<std::string>(5, "stalled"));
  }
  {
    SCOPED_TRACE("the cancel fails: no second job beside the first");
    FakeBridge fake;
    fake.answer(kPrepareJob, stuck);
    fake.answer(kPrepareCancel, {.status = 400, .body = R"({"detail":"no"})"});
    const Outcome out = runDownload(fake, {.stallLimit = 10s});
    EXPECT_TRUE(out.error.starts_with("取消没有进展的主项目任务失败: ")) << out.error;
    EXPECT_EQ(fake.receivedFor(kPrepare).size(), 1u);
  }
  {
    SCOPED_TRACE("each new job freezes a little further on: still three stalls");
    FakeBridge fake;
    std::vector<Answer> polls;
    for (std::int64_t bytes = 40; bytes < 44; ++bytes) {
      polls.insert(polls.end(), 15, download("running", bytes, "job-1"));
    }
    fake.answerSequence(kPrepareJob, polls);
    const Outcome out = runDownload(fake, {.stallLimit = 10s});
    EXPECT_EQ(out.error, "主项目任务连续 3 次超过 10s 没有进展，已取消");
    EXPECT_EQ(fake.receivedFor(kPrepare).size(), 3u);
  }
  {
    SCOPED_TRACE("moves after one restart");
    FakeBridge fake;
    std::vector<Answer> polls(15, stuck);
    polls.push_back(download("running", 41, "job-1"));
    polls.push_back(download("succeeded", 0, "job-1"));
    fake.answerSequence(kPrepareJob, polls);
    const Outcome out = runDownload(fake, {.stallLimit = 10s});
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(fake.receivedFor(kPrepare).size(), 2u);
    EXPECT_EQ(fake.receivedFor(kPrepareCancel).size(), 1u);
  }
}

// A busy host is asked again, and an outage of the polls is told when it
// begins and when it ends, once.
TEST(HostJobTest, RetriesAndOutagesAreReportedToTheRun) {
  FakeBridge fake;
  fake.answerSequence(kPrepare, {{.status = 503}, download("running", 10)});
  fake.answerSequence(kPrepareJob, {{.status = 502},
                                    {.status = 502},
                                    download("running", 20),
                                    {.status = 504},
                                    download("succeeded")});
  const Outcome out = runDownload(fake);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.events,
            (std::vector<std::string>{"retry artifact prepare 1", "outage began", "outage ended"}));
}

// A poll answer without the job's id keeps the job known: when the step then
// fails, the load is still cancelled.
TEST(HostJobTest, ALoadAnswerWithoutJobIDKeepsItsGuard) {
  FakeBridge fake;
  fake.answerSequence(kLoadJob, {{.body = R"({"status":"running","phase":"transferring"})"},
                                 {.status = 400, .body = R"({"detail":"bad pod"})"}});
  ManualClock clock;
  const HostBridge bridge(fake.url());
  const auto prepared = testing::runOnManualClock(clock, 1s, [&] {
    return prepareRuntimeImageWithProgress(Context::background(clock), bridge, "R5K-0001", "u1", {},
                                           runtimeImageDescriptor());
  });
  EXPECT_FALSE(prepared.has_value());
  ASSERT_EQ(fake.receivedFor(kLoadCancel).size(), 1u);
  EXPECT_TRUE(fake.receivedFor(kLoadCancel).front().path.ends_with("/load-1/cancel"));
}

}  // namespace
}  // namespace nbx
