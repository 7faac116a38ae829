// The runtime image preparation against the fake bridge, on a manual clock:
// the one-second job polls pass without real waiting.
#include "nbx/pipeline/image_preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "base/scope_exit.h"
#include "nbx/build_settings.h"
#include "nbx/catalog/deployment_mode.h"
#include "support/clock_driver.h"
#include "support/fake_bridge.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridge;
using testing::runOnManualClock;
using Answer = FakeBridge::Answer;

// Drives the runtime image preparation against a scripted bridge and compares its result, its
// progress snapshots and the requests the bridge received. A scripted run sets the routes it cares
// about, leaves the rest to the fake's own answers, and goes through prepare(), which moves the
// clock while the preparation waits. Tests that must act in the middle of a run start it with
// std::async instead, wait until it sleeps on the clock, and then cancel it or free the gate. The
// root check and the snapshot conversions are called directly, with no bridge at all.
constexpr std::string_view kSerial = "R5K-0001";
constexpr std::string_view kUser = "u1";
// The user id is not part of this path: the tests expect the same root for "u1" and for " user-1
// ".
constexpr std::string_view kRoot = "/nbrapp/run/mnt/home/AI 模型/R5000 Tavu 5.2 Brisk";

// What one preparation did: its result and every snapshot its callback saw.
struct Preparation {
  // Holds either the artifacts or an error that carries the downloader's log beside its text.
  RunResult<PreparedArtifacts> result;
  // In the order of the callbacks, so tests can pick a stage by its index.
  std::vector<ArtifactProgress> snapshots;
  std::vector<std::string> logLines;

  // Phases are copied as reported, neither trimmed nor put in lower case, so a test sees the
  // host's own spelling.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const ArtifactProgress& p : snapshots) {
      out.push_back(p.Phase);
    }
    return out;
  }
  // Text for assertion messages; it can be called on a successful run too, where reading the error
  // directly would not be allowed.
  std::string error() const { return result ? "(none)" : result.error().error.text; }
};

// Runs a whole preparation, moving the clock a second whenever it waits.
Preparation prepare(FakeBridge& fake, std::string_view user = kUser) {
  // A new clock for each run, so the waits of one case never carry over into the next.
  ManualClock clock;
  const HostBridge bridge(fake.url());
  // The lambda blocks until the preparation is over; the driver moves the clock by 1 s steps
  // meanwhile, so even a minute of polling takes little real time.
  return runOnManualClock(clock, 1s, [&] {
    Preparation run;
    // Both callbacks append to `run`, which lives until this call has returned, so capturing it by
    // reference holds.
    run.result = prepareRuntimeImageWithProgress(
        Context::background(clock), bridge, kSerial, user,
        {.onProgress = [&](const ArtifactProgress& p) { run.snapshots.push_back(p); },
         .onLogLine = [&](std::string_view line) { run.logLines.emplace_back(line); }},
        runtimeImageDescriptor());
    return run;
  });
}

// The requests the bridge got, as "METHOD path-below-the-bridge-prefix".
std::vector<std::string> requestLines(const FakeBridge& fake) {
  std::vector<std::string> lines;
  for (const FakeBridge::Received& r : fake.received()) {
    // Cuts the 14 characters of the prefix, so "/model-host/v1/capabilities" becomes "GET
    // /capabilities". A path shorter than the prefix would make substr throw.
    lines.push_back(r.method + " " + r.path.substr(std::string_view("/model-host/v1").size()));
  }
  return lines;
}

// Turns a braced list of key and value pairs into the JSON text of an answer.
std::string body(const nlohmann::json& value) { return value.dump(); }

// Follows one preparation through both host jobs, the download and then the load, and checks what
// the callback saw, which requests went out and in what order, and what the two start requests
// carried.
TEST(ImagePreparationTest, FromNoImageToLoaded) {
  const RuntimeImageDescriptor image = runtimeImageDescriptor();
  // Half of the archive is the byte count of both running jobs, which makes the expected percent
  // 50 whatever the image size is.
  const std::int64_t half = image.size / 2;
  FakeBridge fake;
  // Three polls, one answer each. The middle one says "cancelled" with two l's, which does not end
  // the job; the spelling "canceled" does, as the failure cases below show.
  fake.answerSequence(
      "GET /artifacts/prepare/{job}",
      {{.body = body({{"jobId", "job-1"},
                      {"status", "running"},
                      {"phase", " Downloading "},
                      {"progress", 7},  // the bytes win over the host's percent
                      {"currentBytes", half},
                      {"totalBytes", image.size},
                      {"speedBytesPerSecond", 1 << 30},
                      {"etaSeconds", 64}})},
       {.body = body({{"jobId", "job-1"}, {"status", "cancelled"}})},  // not a final word
       {.body = body({{"jobId", "job-1"}, {"status", "succeeded"}})}});
  // The load job gives bytes while transferring and none while loading, and ends with both
  // "succeeded" and `loaded`.
  fake.answerSequence(
      "GET /devices/{sn}/images/load/{job}",
      {{.body = body({{"jobId", "load-1"},
                      {"status", "running"},
                      {"phase", "transferring"},
                      {"currentBytes", half},
                      {"totalBytes", image.size}})},
       {.body = body({{"jobId", "load-1"}, {"status", "running"}, {"phase", "loading"}})},
       {.body = body({{"jobId", "load-1"}, {"status", "succeeded"}, {"loaded", true}})}});

  const Preparation run = prepare(fake);

  ASSERT_TRUE(run.result.has_value()) << run.error();
  EXPECT_EQ(run.result->Root, kRoot);
  EXPECT_TRUE(run.result->Ready);
  // Index 0 is the queued start and 1 to 3 are the download polls. The load adds five snapshots
  // for its three polls, so polled states are the last three, 6 to 8. An answer without a phase
  // shows its status instead, as "cancelled" does.
  EXPECT_EQ(run.phases(), (std::vector<std::string>{"queued", " Downloading ", "cancelled",
                                                    "completed", "transferring", "transferring",
                                                    "transferring", "loading", "completed"}));
  // The first download poll: half of the bytes gives 50, not the 7 the host sent as its percent.
  const ArtifactProgress& downloading = run.snapshots[1];
  EXPECT_EQ(downloading.Progress, 50);
  EXPECT_EQ(downloading.Transfer.ETASeconds, 64);
  // The job is shown as a single file, the image archive, whose total is the descriptor's size.
  ASSERT_EQ(downloading.Files.size(), 1u);
  EXPECT_EQ(downloading.Files[0].role, "runtime-image");
  EXPECT_EQ(downloading.Files[0].totalBytes, image.size);
  // The second load poll, in the loading phase. It has no byte measure, so it is marked as
  // estimated and its current bytes are 0.
  const ArtifactProgress& loading = run.snapshots[7];
  EXPECT_TRUE(loading.Transfer.Estimated);
  EXPECT_EQ(loading.Transfer.CurrentBytes, 0);
  EXPECT_TRUE(run.snapshots.back().ImageLoaded);

  // The order is the contract: ask whether the image is already there, check the downloader,
  // download, then load. The load must not start before the download has succeeded. No cancel
  // request appears, since both jobs ended by themselves.
  EXPECT_EQ(
      requestLines(fake),
      (std::vector<std::string>{
          "POST /devices/R5K-0001/images/status", "GET /capabilities", "POST /artifacts/prepare",
          "GET /artifacts/prepare/job-1", "GET /artifacts/prepare/job-1",
          "GET /artifacts/prepare/job-1", "POST /devices/R5K-0001/images/load",
          "GET /devices/R5K-0001/images/load/load-1", "GET /devices/R5K-0001/images/load/load-1",
          "GET /devices/R5K-0001/images/load/load-1"}));
  // The bridge learns the user from this header, so polls need it as much as the start requests
  // do.
  for (const FakeBridge::Received& r : fake.received()) {
    EXPECT_EQ(r.headers.get("X-NB-User-ID"), kUser) << r.path;
  }
  // at(0) throws when no such request came, which fails the test here rather than on a misleading
  // comparison.
  const nlohmann::json prepareBody =
      nlohmann::json::parse(fake.receivedFor("POST /artifacts/prepare").at(0).body);
  // Both sides are parsed, so the order of keys does not matter. The storage path is kRoot without
  // its leading mount directories, and the archive goes in as a list of one under its role.
  EXPECT_EQ(prepareBody, nlohmann::json::parse(
                             body({{"namespace", std::string(build::kAppPackageId) + "/models"},
                                   {"storagePath", "AI 模型/R5000 Tavu 5.2 Brisk"},
                                   {"artifacts",
                                    {{"runtime-image",
                                      {{{"name", image.name},
                                        {"size", image.size},
                                        {"sha256", image.sha256},
                                        {"url", image.url}}}}}},
                                   {"verifySha256", true}})));
  const nlohmann::json loadBody =
      nlohmann::json::parse(fake.receivedFor("POST /devices/{sn}/images/load").at(0).body);
  // The load names the same storage path as the download, so the host finds the archive just
  // fetched. It gives the size and digest again and asks for a job to poll through `async`.
  EXPECT_EQ(loadBody, nlohmann::json::parse(body({{"storagePath", "AI 模型/R5000 Tavu 5.2 Brisk"},
                                                  {"image", runtimeImageReference()},
                                                  {"imageId", image.imageId},
                                                  {"name", image.name},
                                                  {"size", image.size},
                                                  {"sha256", image.sha256},
                                                  {"async", true}})));
}

// Reuse needs both a ready device and the same image id. Anything less, including a status that
// cannot be read, leads to the full download and load instead of an error.
TEST(ImagePreparationTest, PreflightDecidesWhetherTheImageIsReused) {
  std::string upperID = runtimeImageDescriptor().imageId;
  // Upper-cases the whole id; together with the blanks added in the first case this shows that the
  // comparison ignores case and surrounding spaces.
  std::ranges::transform(upperID, upperID.begin(), [](char c) { return std::toupper(c); });
  struct Case {
    std::string name;
    Answer status;
    // True when the preflight alone must finish the preparation.
    bool reused;
  };
  // Just the first case may skip the work. "Not ready" carries the matching id on purpose: the id
  // alone is not enough.
  const std::vector<Case> cases = {
      {"same image id in another case",
       {.body = body({{"ready", true}, {"imageId", "  " + upperID + " "}})},
       true},
      {"ready with another image id",
       {.body = body({{"ready", true}, {"imageId", "sha256:" + std::string(64, '0')}})},
       false},
      {"not ready", {.body = body({{"ready", false}, {"imageId", upperID}})}, false},
      {"status endpoint fails", {.status = 500}, false},
      {"status endpoint unreachable", {.drop = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge fake;
    // The answer stays in force for repeated requests, so asking a failing status endpoint again
    // does not help it.
    fake.answer("POST /devices/{sn}/images/status", c.status);
    const Preparation run = prepare(fake);
    ASSERT_TRUE(run.result.has_value()) << run.error();
    EXPECT_EQ(run.result->Root, kRoot);
    if (c.reused) {
      // The status request is the only one: no capability check, no download and no load.
      EXPECT_EQ(requestLines(fake),
                (std::vector<std::string>{"POST /devices/R5K-0001/images/status"}));
      // A reused image still reports once, so the caller sees a finished state and the reason why
      // nothing was transferred.
      ASSERT_EQ(run.snapshots.size(), 1u);
      EXPECT_EQ(run.snapshots[0].Message, "算力舱已有相同运行镜像，跳过归档校验和传输");
      EXPECT_TRUE(run.snapshots[0].ImageLoaded);
    } else {
      // One load request proves that the full path was taken and that the load was not started
      // twice.
      EXPECT_EQ(fake.receivedFor("POST /devices/{sn}/images/load").size(), 1u);
    }
  }
}

// Each case breaks one step and expects the exact error text and downloader log. Where the host
// gives a reason, that reason is used; where it gives none, a fixed text for the step stands in.
TEST(ImagePreparationTest, EachFailureSaysWhatHappened) {
  struct Case {
    std::string name;
    // Route pattern to its answers in order; routes not named here behave normally.
    std::map<std::string, std::vector<Answer>> answers;
    std::string wantError;
    // Left out where no log is expected, and then the error's log must be empty.
    std::string wantLog;
    // Only the cases about an invalid user id change this.
    std::string user = std::string(kUser);
  };
  // Two forms of error text appear. A refused prepare names the host and status and adds the
  // trimmed reason, so " disk full " ends up after "507 Insufficient Storage: ". A refused load
  // with a JSON detail gives the bare "no space". A job id of one blank counts as no id, and a log
  // from the start answer survives a poll that fails later.
  const std::vector<Case> cases = {
      {"no aria2 downloader",
       {{"GET /capabilities",
         {{.body = R"({"artifactDownloader":"curl","capabilities":{"artifactDownload":true}})"}}}},
       "host does not provide the required Aria2 artifact downloader"},
      {"prepare refused, log salvaged",
       {{"POST /artifacts/prepare",
         {{.status = 507, .body = R"({"error":" disk full ","aria2Log":"aria2: no space"})"}}}},
       "artifact preparation host returned 507 Insufficient Storage: disk full",
       "aria2: no space"},
      {"download job failed",
       {{"GET /artifacts/prepare/{job}",
         {{.body = R"({"jobId":"job-1","status":"failed","message":"checksum mismatch",)"
                   R"("aria2Log":"aria2: done, bad digest"})"}}}},
       "checksum mismatch",
       "aria2: done, bad digest"},
      {"download job failed without a reason",
       {{"GET /artifacts/prepare/{job}", {{.body = R"({"jobId":"job-1","status":"canceled"})"}}}},
       "主项目 Aria2 运行镜像归档下载失败"},
      {"running job without an id",
       {{"POST /artifacts/prepare",
         {{.status = 202, .body = R"({"jobId":" ","status":"queued"})"}}}},
       "主项目未返回运行镜像下载任务 ID"},
      {"job poll fails, the last log is kept",
       {{"POST /artifacts/prepare",
         {{.body = R"({"jobId":"job-1","status":"queued","aria2Log":"aria2: started"})"}}},
        {"GET /artifacts/prepare/{job}", {{.status = 502, .body = "bridge down"}}}},
       "artifact preparation status host returned 502 Bad Gateway: bridge down",
       "aria2: started"},
      {"load request refused",
       {{"POST /devices/{sn}/images/load", {{.status = 500, .body = R"({"detail":"no space"})"}}}},
       "no space"},
      {"load job failed without a reason",
       {{"GET /devices/{sn}/images/load/{job}",
         {{.body = R"({"jobId":"load-1","status":"failed"})"}}}},
       "算力舱镜像导入失败"},
      {"load answered without a job and not loaded",
       {{"POST /devices/{sn}/images/load", {{.body = R"({"status":"running"})"}}}},
       "主项目未确认运行镜像已导入算力舱"},
      {"load poll fails",
       {{"GET /devices/{sn}/images/load/{job}", {{.status = 503, .body = " busy "}}}},
       "image load status host returned 503 Service Unavailable: busy"},
      {"user id with a slash", {}, "user id is invalid", "", "a/b"},
      {"blank user id", {}, "user id is invalid", "", "  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge fake;
    // Sets answers before the run starts, since the preparation sends its first request right
    // away.
    for (const auto& [route, answers] : c.answers) {
      fake.answerSequence(route, answers);
    }
    const Preparation run = prepare(fake, c.user);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().error.text, c.wantError);
    // The log travels beside the text, so a downloader's output is kept even when the message
    // comes from elsewhere.
    EXPECT_EQ(run.result.error().aria2Log, c.wantLog);
  }
}

// A busy host is asked again: a one-shot call after 1, 2 and 4 s, a job's
// poll until it has failed for a minute without a break. Whatever ends the
// preparation while a job runs cancels that job, once it gets through.
TEST(ImagePreparationTest, TransientFailuresAreAskedAgainAndAFailedStepCancelsItsJob) {
  using namespace testing::routes;
  // Named here because both the scripted answers and the expected counts use them; a typing slip
  // in one of the two would otherwise count zero requests and go unnoticed.
  const std::string kPrepareCancel = "POST /artifacts/prepare/{job}/cancel";
  const std::string kLoadRequest = "POST /devices/{sn}/images/load";
  const std::string kLoadCancel = "POST /devices/{sn}/images/load/{job}/cancel";
  // A 503 and a dropped connection are the two transient failures used here; the cases mix them to
  // show that they count alike.
  const Answer busy{.status = 503, .body = "host busy"};
  const Answer dropped{.drop = true};
  const Answer downloading{.body = R"({"jobId":"job-1","status":"running","phase":"downloading"})"};
  const Answer loading{.body = R"({"jobId":"load-1","status":"running","phase":"loading"})"};
  const Answer downloaded{.body = R"({"jobId":"job-1","status":"succeeded"})"};
  const Answer loaded{.body = R"({"jobId":"load-1","status":"succeeded","loaded":true})"};
  const Answer notReady{.body = R"({"ready":false})"};
  const Answer aria2{
      .body = R"({"artifactDownloader":"aria2","capabilities":{"artifactDownload":true}})"};
  struct Case {
    std::string name;
    // The last answer of a list is repeated when more requests come, so {loading, busy} means one
    // good poll and then a host that stays busy.
    std::map<std::string, std::vector<Answer>> answers;
    std::string wantError;                         // "": prepared
    std::map<std::string, std::size_t> wantCalls;  // route → requests
    // Lines given to onLogLine; an outage during polling is noted there, the short retries of
    // one-shot calls are not.
    std::size_t wantLogLines = 0;
  };
  // Polls are a second apart. In the minute case, poll 1 answers, the failures run from second 0
  // to second 60 of the outage, which is 61 requests, and 1 + 61 makes 62. A start request is sent
  // once and repeated after 1, 2 and 4 s, so 4 times. The host that fails now and then has three
  // separate outages in 7 polls, yet gets one note. A 404 or an unreadable body is not transient
  // and ends the job's polling at once.
  const std::vector<Case> cases = {
      {"a download poll fails 5 times, then answers",
       {{kPrepareJobRoute, {downloading, busy, dropped, busy, busy, busy, downloaded}}},
       "",
       {{kPrepareJobRoute, 7}, {kPrepareCancel, 0}},
       1},
      {"a host that fails now and then is noted once",
       {{kLoadJobRoute, {busy, loading, busy, busy, loading, busy, loaded}}},
       "",
       {{kLoadJobRoute, 7}, {kLoadCancel, 0}},
       1},
      {"a load poll fails for a minute",
       {{kLoadJobRoute, {loading, busy}}},
       "image load status host returned 503 Service Unavailable: host busy",
       {{kLoadJobRoute, 62}, {kLoadCancel, 1}},
       1},
      {"one-shot reads fail twice, then answer",
       {{kImageStatusRoute, {busy, dropped, notReady}},
        {kCapabilitiesRoute, {dropped, busy, aria2}}},
       "",
       {{kImageStatusRoute, 3}, {kCapabilitiesRoute, 3}, {kPrepareRoute, 1}},
       0},
      {"a start request fails four times",
       {{kLoadRequest, {busy}}},
       "host busy",
       {{kLoadRequest, 4}, {kLoadJobRoute, 0}},
       0},
      {"a refused poll fails at once and cancels the job, asking again while the host is busy",
       {{kPrepareJobRoute, {downloading, {.status = 404, .body = "no such job"}}},
        {kPrepareCancel, {busy, {.body = R"({"jobId":"job-1","status":"canceled"})"}}}},
       "artifact preparation status host returned 404 Not Found: no such job",
       {{kPrepareJobRoute, 2}, {kPrepareCancel, 2}},
       0},
      {"an undecodable poll fails at once and cancels the job",
       {{kLoadJobRoute, {{.body = "not json"}}}},
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal; "
       "last read: 'no'",
       {{kLoadJobRoute, 1}, {kLoadCancel, 1}},
       0},
      {"a job the host ended is not cancelled",
       {{kPrepareJobRoute,
         {{.body = R"({"jobId":"job-1","status":"failed","error":"bad digest"})"}}}},
       "bad digest",
       {{kPrepareJobRoute, 1}, {kPrepareCancel, 0}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge fake;
    for (const auto& [route, answers] : c.answers) {
      fake.answerSequence(route, answers);
    }
    const Preparation run = prepare(fake);
    // Success reads as an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(run.result ? "" : run.result.error().error.text, c.wantError);
    for (const auto& [route, calls] : c.wantCalls) {
      // Only the routes a case lists are counted. A 0 for a cancel route matters as much as a 1: a
      // job that has ended must not be cancelled.
      EXPECT_EQ(fake.receivedFor(route).size(), calls) << route;
    }
    // Stops the case on a wrong count, before the lines themselves are compared.
    ASSERT_EQ(run.logLines.size(), c.wantLogLines);
    for (const std::string& line : run.logLines) {
      // Compares the fixed beginning alone; the text after the colon is left open.
      EXPECT_TRUE(line.starts_with("主项目暂时无法应答，60 秒内恢复即继续查询任务进度: ")) << line;
    }
  }
}

// Cancelling must wake a retry wait at once, without letting the wait run out and without a second
// try.
TEST(ImagePreparationTest, CancelDuringARetryWaitEndsAtOnceWithoutAnotherCall) {
  FakeBridge fake;
  // Answers each try with a failure, so the preparation is sure to reach its first retry wait.
  fake.answer(testing::routes::kCapabilitiesRoute, {.status = 502});
  ManualClock clock;
  const HostBridge bridge(fake.url());
  auto [ctx, cancel] = Context::background(clock).withCancel();
  // On its own thread, because this one has to cancel while the call still blocks.
  auto running = std::async(std::launch::async, [&] {
    return prepareRuntimeImageWithProgress(ctx, bridge, kSerial, kUser, {},
                                           runtimeImageDescriptor());
  });
  // A failed ASSERT returns from the test, and the future of std::async blocks in its destructor
  // until the thread ends. Declared after the future, this guard is destroyed first and cancels,
  // so the test fails instead of hanging. On the normal path it cancels a second time.
  const ScopeExit endsOnFailedAssertion(cancel);
  ASSERT_TRUE(clock.waitForWaiters(1));  // the wait before the second try
  const Clock::TimePoint cancelledAt = clock.now();
  cancel();
  const auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().error.isCancelled());
  // Nobody moved the clock, so the wait ended through the cancel and not because its time came.
  EXPECT_EQ(clock.now(), cancelledAt);
  // One capability request only: the cancelled retry was never sent.
  EXPECT_EQ(requestLines(fake), (std::vector<std::string>{"POST /devices/R5K-0001/images/status",
                                                          "GET /capabilities"}));
}

// Without a job id there is nothing to poll. `loaded` alone is then enough for success, whereas
// the same answer without it is an error.
TEST(ImagePreparationTest, AnswerWithoutJobThatSaysLoadedSucceedsWithoutPolling) {
  FakeBridge fake;
  fake.answer("POST /devices/{sn}/images/load", {.body = R"({"loaded":true})"});
  const Preparation run = prepare(fake);
  ASSERT_TRUE(run.result.has_value()) << run.error();
  EXPECT_TRUE(fake.receivedFor("GET /devices/{sn}/images/load/{job}").empty());
}

// Starts a preparation on its own thread and cancels it while a host job
// runs: between two polls, or while a poll is in flight. Either way the job
// is cancelled on the host exactly once, and nothing follows.
TEST(ImagePreparationTest, CancelWhileAJobRunsCancelsTheJobOnce) {
  struct Case {
    std::string name;
    // The route pattern, as the fake's scripts and counters take it.
    std::string pollRoute;
    std::string runningBody;
    // The request with its real ids filled in, as requestLines() gives it, so that it can be
    // compared with what was sent.
    std::string cancelLine;
    // True to cancel with the third poll unanswered, false to cancel in the wait before it.
    bool duringPoll;
  };
  const std::string downloading = R"({"jobId":"job-1","status":"running","phase":"downloading"})";
  const std::string loading = R"({"jobId":"load-1","status":"running","phase":"loading"})";
  const std::vector<Case> cases = {
      {"between download polls", "GET /artifacts/prepare/{job}", downloading,
       "POST /artifacts/prepare/job-1/cancel", false},
      {"during a download poll", "GET /artifacts/prepare/{job}", downloading,
       "POST /artifacts/prepare/job-1/cancel", true},
      {"between load polls", "GET /devices/{sn}/images/load/{job}", loading,
       "POST /devices/R5K-0001/images/load/load-1/cancel", false},
      {"during a load poll", "GET /devices/{sn}/images/load/{job}", loading,
       "POST /devices/R5K-0001/images/load/load-1/cancel", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge fake;
    // The third answer hangs only in the cases that cancel during a poll; otherwise the third poll
    // is never reached.
    fake.answerSequence(c.pollRoute, {{.body = c.runningBody},
                                      {.body = c.runningBody},
                                      {.body = c.runningBody, .hang = c.duringPoll}});
    ManualClock clock;
    const HostBridge bridge(fake.url());
    auto [ctx, cancel] = Context::background(clock).withCancel();
    auto running = std::async(std::launch::async, [&] {
      return prepareRuntimeImageWithProgress(ctx, bridge, kSerial, kUser, {},
                                             runtimeImageDescriptor());
    });
    // Declared after `running` for the same reason as in the retry test: a failed assertion must
    // cancel before the future waits for its thread.
    const ScopeExit endsOnFailedAssertion(cancel);
    // Two polls of the job answer; then the preparation waits for the third,
    // or has sent it.
    for (;;) {
      // Waits until the preparation sleeps before the count is read or the clock moves; advancing
      // earlier could race with a request still being answered.
      ASSERT_TRUE(clock.waitForWaiters(1));
      // In the load cases the whole download passes first, during which this count stays 0 and the
      // loop just keeps the clock going.
      if (fake.receivedFor(c.pollRoute).size() == 2) {
        break;
      }
      clock.advance(1s);
    }
    if (c.duringPoll) {
      // Ends the wait before the third poll; waiting for that request to arrive makes sure the
      // cancel meets a poll in flight.
      clock.advance(1s);
      ASSERT_TRUE(fake.waitForRequests(c.pollRoute, 3, 10s));
    }
    // Taken after the last advance, so any later movement of the clock would show.
    const Clock::TimePoint cancelledAt = clock.now();
    cancel();
    const auto result = running.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().error.isCancelled());
    // The caller's cancel is reported, even when it cut off a poll, and not that poll's own
    // failure.
    EXPECT_EQ(result.error().error.text, "context canceled");
    EXPECT_EQ(clock.now(), cancelledAt);  // no further poll interval passed
    const std::vector<std::string> lines = requestLines(fake);
    // Exactly one: neither the interrupted poll nor the end of the preparation may send a second
    // cancel.
    EXPECT_EQ(std::ranges::count(lines, c.cancelLine), 1);
    EXPECT_EQ(lines.back(), c.cancelLine);  // nothing after the cancel call
  }
}

// A preparation that never got the gate has started nothing, so cancelling it must leave the
// bridge without a single request.
TEST(ImagePreparationTest, CancelWhileWaitingForTheGateNeverCallsTheHost) {
  FakeBridge fake;
  ManualClock clock;
  const HostBridge bridge(fake.url());
  BinarySemaphore gate;
  // Takes the free gate and keeps it to the end of the test, so that only the cancel can end the
  // other wait.
  Result<SemaphoreSlot> other = gate.acquire(Context::background(clock));
  ASSERT_TRUE(other.has_value());
  auto [ctx, cancel] = Context::background(clock).withCancel();
  auto waiting = std::async(std::launch::async, [&] {
    return prepareArtifactsWithFileProgress(ctx, bridge, gate, kSerial, kUser, {});
  });
  const ScopeExit endsOnFailedAssertion(cancel);
  // Waiting for the gate also counts as a waiter on the clock; this makes sure the cancel comes
  // while the preparation is queued.
  ASSERT_TRUE(clock.waitForWaiters(1));
  cancel();
  const auto result = waiting.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().error.isCancelled());
  EXPECT_TRUE(fake.received().empty());
}

// The gate lets one holder through at a time, and a preparation queued behind it goes on by itself
// once the slot is returned.
TEST(ImagePreparationTest, PreparationsRunOneAfterTheOther) {
  FakeBridge fake;
  ManualClock clock;
  const HostBridge bridge(fake.url());
  BinarySemaphore gate;
  auto [ctx, cancel] = Context::background(clock).withCancel();
  // An optional, so that the slot can be given back at a chosen moment by reset() rather than at
  // the end of the scope.
  std::optional<SemaphoreSlot> first;
  {
    Result<SemaphoreSlot> taken = gate.acquire(ctx);
    ASSERT_TRUE(taken.has_value());
    // Moves the slot out of the result, which goes away with this block and leaves `first` as the
    // holder.
    first.emplace(*std::move(taken));
  }
  auto second = std::async(std::launch::async, [&] {
    // Another serial on the same gate still has to wait.
    return prepareArtifactsWithFileProgress(ctx, bridge, gate, "DORA-0002", kUser, {});
  });
  const ScopeExit endsOnFailedAssertion(cancel);
  ASSERT_TRUE(clock.waitForWaiters(1));
  // Checked while the first slot is held: not even the preflight may go out yet.
  EXPECT_TRUE(fake.received().empty());
  first.reset();
  // The clock has to be driven from here on, because the second preparation now runs its jobs and
  // sleeps between polls.
  const auto result = runOnManualClock(clock, 1s, [&] { return second.get(); });
  EXPECT_TRUE(result.has_value()) << result.error().error.text;
}

TEST(ImagePreparationTest, NetworkDriveRootNeedsAPlainUserId) {
  // Blank ids, the directory names "." and "..", both kinds of slash and line breaks are refused,
  // since none is a plain name.
  for (const std::string_view bad : {"", " ", ".", "..", "a/b", "a\\b", "a\nb", "a\rb"}) {
    SCOPED_TRACE(bad);
    const Result<std::string> root = networkDriveRoot(bad);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().text, "user id is invalid");
  }
  // A zero byte needs its own line: a string_view made from the literal would stop before it and
  // test just "a". The length 3 keeps it in.
  EXPECT_FALSE(networkDriveRoot(std::string("a\0b", 3)).has_value());
  // Blanks around a good id are trimmed. On failure value_or gives "", which cannot equal the
  // root.
  EXPECT_EQ(networkDriveRoot(" user-1 ").value_or(""), kRoot);
}

// Checks the two conversions from a host answer to a progress snapshot directly, with values that
// would give a different result if the wrong field were used.
TEST(ImagePreparationTest, JobSnapshotsBecomePreparationSnapshots) {
  const RuntimeImageDescriptor image = runtimeImageDescriptor();
  // The download job: bytes decide the percent unless the host marks them estimated.
  const auto download = [&](ArtifactPrepareResponse r) { return runtimeImageProgress(image, r); };
  // 5 of 10 GB gives 50 while the host says 90, so the result shows which of the two was used.
  const ArtifactPrepareResponse tenGB = {
      .jobId = "j",
      .status = "running",
      .phase = " DOWNLOADING ",
      .progress = 90,
      .transfer = {.CurrentBytes = 5'000'000'000, .TotalBytes = 10'000'000'000}};
  EXPECT_EQ(download(tenGB).Progress, 50);
  ArtifactPrepareResponse estimated = tenGB;
  // The same answer with one flag changed: estimated bytes are no measure, and the host's 90
  // stands.
  estimated.transfer.Estimated = true;
  EXPECT_EQ(download(estimated).Progress, 90);
  // The reverse direction: with no bytes given, they are derived from the percent, 40 / 100 of the
  // archive size, and the total comes from the descriptor.
  const ArtifactProgress queued = download({.jobId = "j", .status = "queued", .progress = 40});
  EXPECT_EQ(queued.Phase, "queued");
  EXPECT_EQ(queued.Transfer.CurrentBytes, image.size * 40 / 100);
  EXPECT_EQ(queued.Transfer.TotalBytes, image.size);
  EXPECT_EQ(queued.TotalFiles, 1);
  EXPECT_EQ(queued.CurrentFile, image.name);
  ASSERT_EQ(queued.Files.size(), 1u);
  EXPECT_EQ(queued.Files[0].status, "queued");
  EXPECT_EQ(queued.Files[0].name, image.name);
  // The host claims 3 completed files, but the snapshot has a single file, so the count is held at
  // 1. Success also fills percent and bytes, which the answer left out.
  const ArtifactProgress done = download({.status = "succeeded", .completedFiles = 3});
  EXPECT_EQ(done.Phase, "completed");
  EXPECT_EQ(done.Progress, 100);
  EXPECT_EQ(done.CompletedFiles, 1);
  EXPECT_EQ(done.CurrentFile, "");  // a finished job names no current file
  EXPECT_EQ(done.Files[0].downloadedBytes, image.size);

  // The load job: queued reads as transferring, loading has no byte measure.
  const auto load = [&](ImageLoadResponse r) { return imageLoadProgress(image, r); };
  const ArtifactProgress waiting = load({.jobId = "l", .status = "queued"});
  EXPECT_EQ(waiting.Phase, "transferring");
  EXPECT_EQ(waiting.Transfer.TotalBytes, image.size);
  // The bytes 7 of 9 would read as 77 percent; in the loading phase they are dropped to 0 and the
  // host's 40 is kept.
  const ArtifactProgress loading = load({.jobId = "l",
                                         .phase = "loading",
                                         .progress = 40,
                                         .transfer = {.CurrentBytes = 7, .TotalBytes = 9}});
  EXPECT_TRUE(loading.Transfer.Estimated);
  EXPECT_EQ(loading.Progress, 40);
  EXPECT_EQ(loading.Transfer.CurrentBytes, 0);
  EXPECT_EQ(loading.Transfer.TotalBytes, 0);
  // `reused` outweighs the status: the job still says "running", yet the image is there and the
  // snapshot is complete.
  const ArtifactProgress reused = load({.status = "running", .reused = true});
  EXPECT_EQ(reused.Phase, "completed");
  EXPECT_EQ(reused.Progress, 100);
  EXPECT_TRUE(reused.ImageLoaded);
}

}  // namespace
}  // namespace nbx
