/*
 * Checks the startup estimates with fixed elapsed times, so no test sleeps or reads a clock.
 * Tables of cases cover the pieces first: terminal words, the time curve, phase detection and
 * progress within a named phase. The later tests run coarseServiceProgressEstimate, which chooses
 * between those pieces, once for statuses it replaces and once for statuses it hands back. The
 * expected percents depend on truncation and on the phase windows and messages of
 * startupStageDefaults, so a change there shows up here too.
 */
#include "nbx/progress/startup_estimate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace nbx {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Leaves the status word, layer, byte counts and flags at their defaults, so a case starts out as
// neither an estimate nor a pull with bytes, and its hint comes from the message alone. The fixed
// "svc" lets tests see whether the service id survives a replacement.
HostServiceDeployStatus hostStatus(std::string_view stage, std::string_view message,
                                   std::int64_t phaseProgress = 0) {
  HostServiceDeployStatus s;
  s.serviceId = "svc";
  s.stage = stage;
  s.message = message;
  s.phaseProgress = phaseProgress;
  return s;
}

TEST(StartupEstimateTest, TerminalByStageOrStatusWord) {
  struct Case {
    std::string_view stage, status;
    bool want;
  };
  // The two fields have different word lists: "completed" ends a service only as a stage and
  // "complete" only as a status, so each is also tried in the wrong field and must give false.
  const Case cases[] = {
      {"completed", "", true},
      {" Failed ", "", true},
      {"CANCELED", "", true},
      {"", " Complete \t", true},
      {"", "error", true},
      {"", "failed", true},
      {"", "canceled", true},
      {"complete", "", false},
      {"health_check", "", false},
      {"", "completed", false},
      {"starting", "running", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stage \"" << c.stage << "\" status \"" << c.status << "\"");
    HostServiceDeployStatus s = hostStatus(c.stage, "");
    s.status = c.status;
    EXPECT_EQ(serviceDeployStatusTerminal(s), c.want);
  }
}

TEST(StartupEstimateTest, TimeCurveWalksThePhases) {
  struct Case {
    nanoseconds elapsed;
    std::string_view stage, message;
    int progress, phase;
  };
  // Cases sit on both sides of the phase boundaries, because a phase ends just before its last
  // second is full: one nanosecond short of 180 s is still loading_weights at 99, and 180 s
  // exactly is initializing_kv at 0. Within a phase the percent is the truncated share, so 105 s
  // gives (105 - 30) / 150 = 50. From 1200 s on the curve stands still, which the ten-hour case
  // confirms.
  const Case cases[] = {
      {seconds(-5), "starting", "启动AI模型", 72, 0},
      {seconds(0), "starting", "启动AI模型", 72, 0},
      {milliseconds(29'900), "starting", "启动AI模型", 79, 99},
      {seconds(30), "loading_weights", "加载AI模型权重", 80, 0},
      {seconds(105), "loading_weights", "加载AI模型权重", 84, 50},
      {nanoseconds(179'999'999'999), "loading_weights", "加载AI模型权重", 87, 99},
      {seconds(180), "initializing_kv", "初始化 KV Cache", 88, 0},
      {seconds(390), "initializing_kv", "初始化 KV Cache", 91, 50},
      {seconds(600), "compiling_kernels", "编译 CUDA 内核", 94, 0},
      {milliseconds(1'199'500), "compiling_kernels", "编译 CUDA 内核", 96, 99},
      {seconds(1200), "health_check", "等待模型服务健康检查", 98, 50},
      {hours(10), "health_check", "等待模型服务健康检查", 98, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.elapsed.count() << " ns");
    const StageProgress got = estimatedServiceProgress(c.elapsed);
    EXPECT_EQ(got.stage, c.stage);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.progress, c.progress);
    EXPECT_EQ(got.phaseProgress, c.phase);
  }
}

TEST(StartupEstimateTest, ExplicitPhaseFromStageThenHint) {
  struct Case {
    std::string_view stage, hint, want;
  };
  // A stage that names a phase wins over the hint, as with compiling_kernels beside "loading
  // weights". "starting" is not matched as a stage, so its hint decides. When a hint mentions
  // several phases, weights are looked for first, then KV cache, then compilation. Hints are
  // written in lower case here because the function lower-cases only the stage.
  const Case cases[] = {
      {"health_check", "", "health_check"},
      {" Loading_Weights ", "", "loading_weights"},
      {"INITIALIZING_KV", "", "initializing_kv"},
      {"compiling_kernels", "loading weights", "compiling_kernels"},
      {"starting", "", ""},
      {"waiting", "loading safetensors shards", "loading_weights"},
      {"starting", "restoring checkpoint", "loading_weights"},
      {"starting", "weights and kv cache", "loading_weights"},
      {"starting", "allocating kv blocks", "initializing_kv"},
      {"", "prefix cache", "initializing_kv"},
      {"", "triton autotune", "compiling_kernels"},
      {"", "flashinfer jit", "compiling_kernels"},
      {"", "capturing cuda graphs", "compiling_kernels"},
      {"", "torch.compile", "compiling_kernels"},
      {"pulling", "downloading layers", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stage \"" << c.stage << "\" hint \"" << c.hint << "\"");
    EXPECT_EQ(explicitServiceStartupPhase(c.stage, c.hint), c.want);
  }
}

TEST(StartupEstimateTest, ExplicitProgressMovesTowardNinetyFive) {
  struct Case {
    std::string_view name, phase;
    std::int64_t hostPhase;
    nanoseconds elapsed;
    int wantPhase, wantProgress;
    std::string_view wantMessage;
  };
  // The percent covers the remaining way from the host's value to 95, not the whole scale. Halfway
  // from zero starts at 1 and adds trunc(0.5 * 94) = 47, giving 48; from 40 it adds trunc(0.5 *
  // 55) = 27, giving 67. A host value of 100 is pulled down to 95, and -5 is first clamped to 0
  // and then raised to 1. A word without a timing of its own takes the 30 s of "starting", so 15 s
  // is half.
  const Case cases[] = {
      {"halfway from zero", "loading_weights", 0, seconds(75), 48, 83, "加载AI模型权重"},
      {"just begun", "loading_weights", 0, seconds(0), 1, 80, "加载AI模型权重"},
      {"long overdue", "loading_weights", 0, hours(3), 95, 87, "加载AI模型权重"},
      {"negative time", "loading_weights", 20, seconds(-9), 20, 81, "加载AI模型权重"},
      {"from the host's percent", "initializing_kv", 40, seconds(210), 67, 92, "初始化 KV Cache"},
      {"compile", "compiling_kernels", 0, seconds(300), 48, 95, "编译 CUDA 内核"},
      {"health check", "health_check", 0, seconds(150), 48, 97, "等待模型服务健康检查"},
      {"host past 95", "health_check", 100, seconds(0), 95, 98, "等待模型服务健康检查"},
      {"negative host percent", "compiling_kernels", -5, seconds(0), 1, 94, "编译 CUDA 内核"},
      {"other word uses 30 s", "deploying", 0, seconds(15), 48, 75, "启动AI模型"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostServiceDeployStatus in = hostStatus("starting", "host text", c.hostPhase);
    const HostServiceDeployStatus got = estimatedExplicitServiceProgress(c.phase, c.elapsed, in);
    EXPECT_EQ(got.stage, c.phase);
    EXPECT_EQ(got.phaseProgress, c.wantPhase);
    EXPECT_EQ(got.progress, c.wantProgress);
    EXPECT_EQ(got.message, c.wantMessage);
  }
}

// A named phase edits the host's status in place, so layer, byte counts, start time and error must
// survive while the status word and both flags are overwritten.
TEST(StartupEstimateTest, ExplicitProgressMarksEstimateAndKeepsOtherFields) {
  HostServiceDeployStatus in = hostStatus("starting", "safetensors", 0);
  in.status = "running";
  in.currentLayer = "layer 3";
  in.current = 7;
  in.total = 9;
  in.startedAt = 1234;
  in.error = "e";

  const HostServiceDeployStatus got =
      estimatedExplicitServiceProgress("loading_weights", seconds(75), in);
  EXPECT_EQ(got.status, "estimated");
  EXPECT_TRUE(got.aggregateProgress);
  EXPECT_TRUE(got.estimated);
  EXPECT_EQ(got.serviceId, "svc");
  EXPECT_EQ(got.currentLayer, "layer 3");
  EXPECT_EQ(got.current, 7);
  EXPECT_EQ(got.total, 9);
  EXPECT_EQ(got.startedAt, 1234);
  EXPECT_EQ(got.error, "e");
}

TEST(StartupEstimateTest, CoarseStatusesAreReplacedByEstimates) {
  const auto with = [](HostServiceDeployStatus s, auto change) {
    change(s);
    return s;
  };
  struct Case {
    std::string_view name;
    HostServiceDeployStatus in;
    nanoseconds elapsed;
    std::string_view stage;
    int progress, phase;
  };
  // With a named phase, elapsed counts against that phase alone: 75 s is half of the 150 s for
  // loading_weights, hence 48. Without one, the time curve applies and 105 s gives 50. A host
  // percent of exactly 10 is still replaced, since only values above 10 are kept. An earlier
  // estimate is replaced even at 40, whether the flag or the status word marks it.
  const Case cases[] = {
      {"named by the message", hostStatus("starting", "Loading SafeTensors 3/40", 0), seconds(75),
       "loading_weights", 83, 48},
      {"named by the layer",
       with(hostStatus("waiting", ""), [](auto& s) { s.currentLayer = "KV Cache"; }), seconds(210),
       "initializing_kv", 90, 48},
      {"our own estimate with a high percent",
       with(hostStatus("starting", "safetensors", 40), [](auto& s) { s.estimated = true; }),
       seconds(75), "loading_weights", 85, 67},
      {"status word estimated",
       with(hostStatus("health_check", "", 40), [](auto& s) { s.status = "estimated"; }),
       seconds(0), "health_check", 97, 40},
      {"low host percent", hostStatus("compiling_kernels", "", 10), seconds(0), "compiling_kernels",
       94, 10},
      {"estimated aggregate is not the host's",
       with(hostStatus("starting", ""),
            [](auto& s) {
              // aggregateProgress alone would make this the host's own overall progress and keep
              // it; the estimated flag is what lets a fresh estimate replace it.
              s.aggregateProgress = true;
              s.estimated = true;
            }),
       seconds(105), "loading_weights", 84, 50},
      {"plain starting follows the curve", hostStatus("starting", "booting"), seconds(105),
       "loading_weights", 84, 50},
      {"plain waiting follows the curve", hostStatus("waiting", ""), seconds(1300), "health_check",
       98, 50},
      {"pull without bytes but with a hint", hostStatus("pulling", "warming weights"), seconds(0),
       "loading_weights", 80, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CoarseEstimate got = coarseServiceProgressEstimate(c.elapsed, c.in);
    EXPECT_TRUE(got.replaced);
    EXPECT_EQ(got.status.stage, c.stage);
    EXPECT_EQ(got.status.progress, c.progress);
    EXPECT_EQ(got.status.phaseProgress, c.phase);
    EXPECT_EQ(got.status.status, "estimated");
    EXPECT_TRUE(got.status.aggregateProgress);
    EXPECT_TRUE(got.status.estimated);
    EXPECT_EQ(got.status.serviceId, "svc");
  }
}

// Unlike a named phase, the time curve builds a new status and takes over just the service id.
// Comparing the whole encoded text shows that layer, current and state are gone, which a check of
// single fields could miss.
TEST(StartupEstimateTest, TimeCurveReplacementKeepsOnlyTheServiceId) {
  HostServiceDeployStatus in = hostStatus("starting", "booting");
  in.currentLayer = "layer";
  in.current = 3;
  in.state = "running";
  const CoarseEstimate got = coarseServiceProgressEstimate(seconds(105), in);
  ASSERT_TRUE(got.replaced);
  EXPECT_EQ(json::encode(got.status),
            R"({"serviceId":"svc","stage":"loading_weights","status":"estimated","progress":84,)"
            R"("aggregateProgress":true,"phaseProgress":50,"estimated":true,)"
            R"("message":"加载AI模型权重"})");
}

TEST(StartupEstimateTest, InformativeAndFinishedStatusesPassUnchanged) {
  const auto with = [](HostServiceDeployStatus s, auto change) {
    change(s);
    return s;
  };
  struct Case {
    std::string_view name;
    HostServiceDeployStatus in;
  };
  // Several cases carry a hint that would name a phase, so they pass only while the earlier checks
  // run first: the terminal check for "CUDA error", the byte check for a pull mentioning weights,
  // and the aggregate check for "safetensors".
  const Case cases[] = {
      {"host percent above 10 trusted", hostStatus("starting", "safetensors", 40)},
      {"host aggregate progress",
       with(hostStatus("starting", "safetensors"), [](auto& s) { s.aggregateProgress = true; })},
      {"pull with total", with(hostStatus("pulling", ""), [](auto& s) { s.total = 100; })},
      {"pull with current", with(hostStatus("pulling", "weights"), [](auto& s) { s.current = 1; })},
      {"pull without hint", hostStatus("pulling", "pulling layers")},
      {"unknown stage", hostStatus("", "running")},
      // A finished service stays finished even when its text hints at a phase.
      {"failure mentioning CUDA", with(hostStatus("failed", "CUDA error: out of memory"),
                                       [](auto& s) { s.status = "failed"; })},
      {"error while starting",
       with(hostStatus("starting", "booting"), [](auto& s) { s.status = "Error"; })},
      {"completed with a cache hint", hostStatus("completed", "kv cache ready")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CoarseEstimate got = coarseServiceProgressEstimate(seconds(75), c.in);
    EXPECT_FALSE(got.replaced);
    // Comparing the encoded forms covers the encoded fields together, without a list to maintain
    // here.
    EXPECT_EQ(json::encode(got.status), json::encode(c.in));
  }
}

}  // namespace
}  // namespace nbx
