/*
 * Checks how preparation snapshots and host service statuses turn into the overall percent, the
 * phase percent, the stage word and the text a user sees. Small builders fill in the few fields a
 * case needs, and table tests run the rows through one mapping function, with a scoped trace
 * naming the row that failed. Expected percents follow integer division, so fractions are dropped.
 * The tests of finished steps go further: they normalise a snapshot, then pass the result to the
 * stage and percent functions to check the steps together. The tests share no mutable state and
 * can run in any order.
 */
#include "nbx/progress/aggregation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace nbx {
namespace {

// Byte counts stay as a new snapshot has them, so results come from `percent`; rows in which bytes
// must count start from byteSnapshot instead.
ArtifactProgress snapshot(std::string_view phase, std::int64_t percent, bool loaded = false) {
  ArtifactProgress p;
  p.Phase = phase;
  p.Progress = percent;
  p.ImageLoaded = loaded;
  return p;
}

ArtifactProgress byteSnapshot(std::string_view phase, std::int64_t current, std::int64_t total) {
  // With the percent at 0, a non-zero result can only come from the byte ratio, unless the row
  // sets `Progress` itself.
  ArtifactProgress p = snapshot(phase, 0);
  p.Transfer.CurrentBytes = current;
  p.Transfer.TotalBytes = total;
  return p;
}

// The finished-step tests repeat this name and size in their expected file entries, so a change
// here must be made there too.
RuntimeImageDescriptor archive() {
  RuntimeImageDescriptor image;
  image.name = "runtime.tar.zst";
  image.size = 5000;
  return image;
}

TEST(ProgressWindowTest, OverallPercentClampsPhaseAndResult) {
  struct Case {
    ProgressWindow window;
    std::int64_t phase;
    int want;
  };
  // The phase is clamped before the product and the result after it. 10 + 25 × 50 / 100 gives 10 +
  // 12 = 22, and a phase of 400 counts as 100 and gives 35. The window at 97 with width 10 would
  // reach 107, so it checks the clamp on the result. INT64_MAX × 8 would overflow if the phase
  // were multiplied first.
  const Case cases[] = {
      {{10, 25}, 50, 22},   {{10, 25}, -20, 10}, {{10, 25}, 400, 35},
      {{97, 10}, 100, 100}, {{10, 0}, 80, 10},   {{72, 8}, INT64_MAX, 80},
  };
  // EXPECT lets the remaining rows run after a mismatch, so one run reports all the rows that are
  // wrong.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.window.start << "+" << c.window.width << " at " << c.phase);
    EXPECT_EQ(overallPercent(c.window, c.phase), c.want);
  }
}

TEST(ProgressWindowTest, StartupStagesHaveTheirWindowAndText) {
  struct Case {
    std::string_view stage;
    int start, width;
    std::string_view message;
  };
  // The windows join without gaps: 72 + 8 = 80, 80 + 8 = 88, 88 + 6 = 94, 94 + 3 = 97 and 97 + 2 =
  // 99. Changing one width therefore means moving the starts after it. "pulling" is no startup
  // stage here and falls back to 72, although the overall scale puts a pull at 68.
  const Case cases[] = {
      {"starting", 72, 8, "启动AI模型"},
      {"loading_weights", 80, 8, "加载AI模型权重"},
      {"initializing_kv", 88, 6, "初始化 KV Cache"},
      {"compiling_kernels", 94, 3, "编译 CUDA 内核"},
      {"health_check", 97, 2, "等待模型服务健康检查"},
      {"pulling", 72, 8, "启动AI模型"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    const StartupStageDefaults d = startupStageDefaults(c.stage);
    EXPECT_EQ(d.window.start, c.start);
    EXPECT_EQ(d.window.width, c.width);
    EXPECT_EQ(d.message, c.message);
  }
}

TEST(DeploymentProgressTest, AggregatePlacesEachPhaseInItsWindow) {
  struct Case {
    std::string_view phase;
    std::int64_t percent;
    bool loaded;
    int want;
  };
  // Traced for "downloading", whose window starts at 10 with width 25: 50 percent gives 22, -10
  // counts as 0 and gives 10, 250 counts as 100 and gives 35. "downloaded" ignores its own 70
  // percent, because only the loaded flag chooses between 40 and 68. The ideographic space before
  // "LOADING" checks that trimming covers more than ASCII blanks.
  const Case cases[] = {
      {"checking", 100, false, 5},
      {"stopping", 0, false, 5},
      {"stopping", 100, false, 10},
      {"queued", 80, false, 10},
      {"downloading", 50, false, 22},
      {"downloading", 100, false, 35},
      {"", 50, false, 22},
      {"verifying", 100, false, 40},
      {"transferring", 50, false, 47},
      {"loading", 50, false, 61},
      {"prepare", 100, false, 72},
      {"pulling", 0, false, 68},
      {"starting", 50, false, 76},
      {"deploying", 100, false, 80},
      {"loading_weights", 50, false, 84},
      {"initializing_kv", 50, false, 91},
      {"compiling_kernels", 100, false, 97},
      {"waiting", 0, false, 97},
      {"health_check", 100, false, 99},
      // A finished step sits at the start of the next one.
      {"completed", 100, true, 68},
      {"succeeded", 100, false, 40},
      {"downloaded", 70, false, 40},
      {"downloaded", 70, true, 68},
      // Unwindowed phases keep their own percent, clamped and below completion.
      {"failed", 150, false, 99},
      {"canceled", -5, false, 0},
      {"mystery", 42, false, 42},
      // Phase words in any case and with blanks; percents clamped first.
      {" Downloading\t", 50, false, 22},
      {"\u3000LOADING ", 50, false, 61},
      {"downloading", 250, false, 35},
      {"downloading", -10, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "phase \"" << c.phase << "\" at " << c.percent);
    EXPECT_EQ(deploymentAggregateProgress(snapshot(c.phase, c.percent, c.loaded)), c.want);
  }
}

TEST(DeploymentProgressTest, PhasePercentUsesBytesOnlyWhileBytesMove) {
  // Takes the snapshot by value and returns the edited copy, so a row can adjust single fields
  // inside the table's initialiser.
  const auto with = [](ArtifactProgress p, auto change) {
    change(p);
    return p;
  };
  struct Case {
    std::string_view name;
    ArtifactProgress progress;
    int want;
  };
  // Byte ratios round down: 1 of 3 is 33, and 9 of 4 is capped at 100. Where bytes must be
  // ignored, `Progress` is set to a value other than the ratio, so the two sources can be told
  // apart: 50 of 200 would be 25, but the estimated row expects 90.
  const Case cases[] = {
      {"download bytes win over percent",
       with(byteSnapshot("downloading", 50, 200), [](auto& p) { p.Progress = 90; }), 25},
      {"empty phase counts as download", byteSnapshot(" ", 1, 3), 33},
      {"verify bytes", byteSnapshot("Verifying", 3, 4), 75},
      {"transfer past the total", byteSnapshot("transferring", 9, 4), 100},
      {"estimated bytes ignored",
       with(byteSnapshot("downloading", 50, 200),
            [](auto& p) {
              p.Transfer.Estimated = true;
              p.Progress = 90;
            }),
       90},
      {"no total", with(byteSnapshot("downloading", 50, 0), [](auto& p) { p.Progress = 7; }), 7},
      {"negative current",
       with(byteSnapshot("downloading", -1, 200), [](auto& p) { p.Progress = 7; }), 7},
      {"docker load ignores bytes",
       with(byteSnapshot("loading", 50, 200), [](auto& p) { p.Progress = 80; }), 80},
      {"percent clamped low", snapshot("loading", -3), 0},
      {"percent clamped high", snapshot("loading", 300), 100},
      // 92 PB and more: the product must not overflow.
      {"huge byte counts",
       byteSnapshot("downloading", 5'000'000'000'000'000'000, 9'000'000'000'000'000'000), 55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(phaseProgressPercent(c.progress), c.want);
  }
  // The same large counts must survive the second step as well: 55 percent of the download window
  // is 10 + 25 × 55 / 100 = 10 + 13 = 23.
  EXPECT_EQ(deploymentAggregateProgress(
                byteSnapshot("downloading", 5'000'000'000'000'000'000, 9'000'000'000'000'000'000)),
            23);
}

TEST(DeploymentProgressTest, StageAndMessageFollowThePhase) {
  struct Case {
    std::string_view phase;
    bool loaded;
    std::string_view message;  // the snapshot's own
    std::string_view wantStage, wantMessage;
  };
  // The message "x" matches none of the fixed texts, so it would show up if a phase with its own
  // text let the snapshot's message through. A loaded finished step uses its own message trimmed,
  // and the fixed text when that is blank. "pulling" and unknown phases pass the message on with
  // its blanks. A finished step that is loaded reads "loading" here, but becomes "pulling" once it
  // has been normalised.
  const Case cases[] = {
      {"failed", false, "x", "failed", "运行镜像处理失败"},
      {"queued", false, "x", "queued", "等待下载AI模型到网盘"},
      {"loading", false, "x", "loading", "算力舱正在导入 Docker 镜像（解压镜像层）"},
      {"canceled", false, "x", "canceled", "运行镜像处理已中止"},
      {"checking", false, "x", "checking", "检查网盘中的运行镜像归档"},
      {"completed", true, "  已导入  ", "loading", "已导入"},
      {"succeeded", true, " ", "loading", "运行镜像已导入算力舱"},
      {"completed", false, "x", "transferring", "网盘 → 算力舱：准备传输运行镜像"},
      {"verifying", false, "x", "verifying", "校验网盘中的运行镜像归档"},
      {"downloaded", false, "x", "transferring", "运行镜像归档已下载并校验，准备传输到算力舱"},
      {"downloading", false, "x", "downloading", "下载AI模型到网盘,方便以后快速安装"},
      {"", false, "x", "downloading", "下载AI模型到网盘,方便以后快速安装"},
      {"transferring", false, "x", "transferring", "网盘 → 算力舱：传输运行镜像"},
      {" QUEUED\n", false, "x", "queued", "等待下载AI模型到网盘"},
      {"pulling", false, " host text ", "pulling", " host text "},
      {" Custom ", false, "", "custom", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "phase \"" << c.phase << "\"");
    ArtifactProgress p = snapshot(c.phase, 0, c.loaded);
    p.Message = c.message;
    const StageMessage got = deploymentProgressStageMessage(p);
    EXPECT_EQ(got.stage, c.wantStage);
    EXPECT_EQ(got.message, c.wantMessage);
  }
}

TEST(DeploymentProgressTest, DownloadedArchiveBecomesTransferAtForty) {
  // The blanks and the capital letter check that a finished phase is recognised in any spelling.
  ArtifactProgress done = byteSnapshot(" Succeeded ", 5000, 5000);
  done.Progress = 100;
  // Speed, remaining time, the estimated flag and the message start out set, so the checks below
  // prove that they are reset and not merely left empty.
  done.Transfer.SpeedBytesPerSecond = 77;
  done.Transfer.ETASeconds = 3;
  done.Transfer.Estimated = true;
  done.Message = "job done";

  const ArtifactProgress p = normalizeArtifactProgressForDeployment(archive(), done);
  EXPECT_EQ(p.Phase, "transferring");
  EXPECT_EQ(p.Message, "运行镜像归档已下载并校验，准备传输到算力舱");
  EXPECT_EQ(p.Progress, 0);
  EXPECT_EQ(p.Transfer.CurrentBytes, 0);
  EXPECT_EQ(p.Transfer.TotalBytes, 5000);
  EXPECT_EQ(p.Transfer.SpeedBytesPerSecond, 0);
  EXPECT_EQ(p.Transfer.ETASeconds, 0);
  EXPECT_FALSE(p.Transfer.Estimated);
  // The file is counted but not yet complete, and its index starts at 1, not 0.
  EXPECT_EQ(p.TotalFiles, 1);
  EXPECT_EQ(p.CompletedFiles, 0);
  EXPECT_EQ(p.CurrentFile, "runtime.tar.zst");
  EXPECT_EQ(p.CurrentFileIndex, 1);
  // Comparing the encoded list checks its length, the field values and the field order in one
  // step.
  EXPECT_EQ(json::encodeArray(p.Files),
            R"([{"role":"runtime-image","name":"runtime.tar.zst","status":"transferring",)"
            R"("downloadedBytes":0,"totalBytes":5000,"progress":0}])");

  // What the record then shows: the stage table's text, not the normalised one.
  const StageMessage shown = deploymentProgressStageMessage(p);
  EXPECT_EQ(shown.stage, "transferring");
  EXPECT_EQ(shown.message, "网盘 → 算力舱：传输运行镜像");
  // Zero of 5000 bytes is 0 percent, so the record sits exactly at the start of the transfer
  // window. Had the old counts been kept, it would jump to the window's end.
  EXPECT_EQ(deploymentAggregateProgress(p), 40);
  EXPECT_EQ(phaseProgressPercent(p), 0);
}

TEST(DeploymentProgressTest, LoadedImageBecomesPullAtSixtyEight) {
  // The counts are deliberately short of the total: the file entry below must still show 5000 of
  // 5000, so it has to follow the archive's size and not these bytes.
  ArtifactProgress done = byteSnapshot("completed", 300, 5000);
  done.ImageLoaded = true;
  done.Progress = 100;

  const ArtifactProgress p = normalizeArtifactProgressForDeployment(archive(), done);
  EXPECT_EQ(p.Phase, "pulling");
  EXPECT_EQ(p.Message, "运行镜像已导入算力舱，准备模型服务");
  // Both counts are cleared because the pull has no byte progress of its own; the finished archive
  // remains visible only in the file entry.
  EXPECT_EQ(p.Transfer.CurrentBytes, 0);
  EXPECT_EQ(p.Transfer.TotalBytes, 0);
  EXPECT_EQ(p.TotalFiles, 1);
  EXPECT_EQ(p.CompletedFiles, 1);
  EXPECT_EQ(p.CurrentFile, "runtime.tar.zst");
  EXPECT_EQ(p.CurrentFileIndex, 1);
  EXPECT_TRUE(p.ImageLoaded);
  EXPECT_EQ(json::encodeArray(p.Files),
            R"([{"role":"runtime-image","name":"runtime.tar.zst","status":"completed",)"
            R"("downloadedBytes":5000,"totalBytes":5000,"progress":100}])");

  const StageMessage shown = deploymentProgressStageMessage(p);
  // "pulling" has no fixed text, so the message written by normalisation reaches the record,
  // unlike in the transfer case above.
  EXPECT_EQ(shown.stage, "pulling");
  EXPECT_EQ(shown.message, "运行镜像已导入算力舱，准备模型服务");
  EXPECT_EQ(deploymentAggregateProgress(p), 68);
  EXPECT_EQ(phaseProgressPercent(p), 0);
}

TEST(DeploymentProgressTest, UnfinishedSnapshotsPassNormalisationUnchanged) {
  // "downloaded" belongs here although it is displayed as a transfer: only "completed" and
  // "succeeded" are rewritten, and the display functions handle "downloaded" themselves.
  for (std::string_view phase : {"downloading", "downloaded", "failed", "loading"}) {
    SCOPED_TRACE(phase);
    ArtifactProgress in = byteSnapshot(phase, 10, 20);
    in.Message = "m";
    // A file entry whose values differ from those of the archive would reveal a rebuilt list.
    in.Files.resize(1);
    in.Files[0].name = "f";
    in.Files[0].progress = 50;
    const ArtifactProgress out = normalizeArtifactProgressForDeployment(archive(), in);
    EXPECT_EQ(out.Phase, phase);
    EXPECT_EQ(out.Message, "m");
    EXPECT_EQ(out.Transfer.CurrentBytes, 10);
    EXPECT_EQ(out.Transfer.TotalBytes, 20);
    EXPECT_EQ(json::encodeArray(out.Files), json::encodeArray(in.Files));
  }
}

// Sets only the fields that nearly all rows need; byte counts, layer, status word and the
// aggregate flag are changed row by row.
HostServiceDeployStatus service(std::string_view stage, std::string_view message,
                                std::int64_t progress) {
  HostServiceDeployStatus s;
  s.stage = stage;
  s.message = message;
  s.progress = progress;
  return s;
}

TEST(ServiceStageTest, MapsHostStatusOntoStageAndWindow) {
  const auto with = [](HostServiceDeployStatus s, auto change) {
    change(s);
    return s;
  };
  struct Case {
    std::string_view name;
    HostServiceDeployStatus status;
    std::string_view stage, message;
    int progress, phase;
  };
  // Hints are tried in a fixed order, so a text naming both weights and cache counts as weights:
  // 80 + 8 × 30 / 100 = 82. A pull reaches its end at 80 percent, so 40 becomes 40 × 100 / 80 = 50
  // and lands at 68 + 4 × 50 / 100 = 70. Host text survives for pulls and for an unrecognised
  // start, while the recognised startup stages show their fixed text.
  const Case cases[] = {
      {"weights hinted in any case", service("", "Loading model WEIGHTS", 30), "loading_weights",
       "加载AI模型权重", 82, 30},
      {"weight beats cache", service("", "weights then kv cache", 30), "loading_weights",
       "加载AI模型权重", 82, 30},
      {"kv before wait", service("", "wait for KV cache", 0), "initializing_kv", "初始化 KV Cache",
       88, 0},
      {"named stage with byte counts",
       with(service("initializing_kv", "", 90),
            [](auto& s) {
              // Real byte counts replace the reported 90: 1 of 4 is 25 percent, and 88 + 6 × 25 /
              // 100 rounds down to 89.
              s.current = 1;
              s.total = 4;
            }),
       "initializing_kv", "初始化 KV Cache", 89, 25},
      {"kernel hint in the layer",
       with(service("", "", 50), [](auto& s) { s.currentLayer = "Triton autotune"; }),
       "compiling_kernels", "编译 CUDA 内核", 95, 50},
      {"waiting", service("waiting", "", 50), "health_check", "等待模型服务健康检查", 98, 50},
      {"never 100 without the aggregate flag", service("health_check", "", 100), "health_check",
       "等待模型服务健康检查", 99, 100},
      {"completed stage", service("completed", "", 0), "health_check",
       "模型服务已启动，确认 API 健康状态", 97, 0},
      {"complete status", with(service("", "", 0), [](auto& s) { s.status = "complete"; }),
       "health_check", "模型服务已启动，确认 API 健康状态", 97, 0},
      {"pull percent where 80 means done", service("pulling", "拉取中", 40), "pulling", "拉取中",
       70, 50},
      {"pull at 80", service("pulling", "拉取中", 80), "pulling", "拉取中", 72, 100},
      {"pull ignores byte counts",
       with(service("pulling", "p", 0),
            [](auto& s) {
              // 3 of 4 would give 75 percent, but a pull goes by the reported percent alone and
              // stays at 68.
              s.current = 3;
              s.total = 4;
            }),
       "pulling", "p", 68, 0},
      {"image hint", service("", "Extracting image layers", 0), "pulling",
       "Extracting image layers", 68, 0},
      {"blank message defaults to starting", service("", " \t", 0), "starting", "启动AI模型", 72,
       0},
      {"host text kept while starting", service("", "Booting engine", 50), "starting",
       "Booting engine", 76, 50},
      {"start in the text", service("", "Starting engine", 50), "starting", "启动AI模型", 76, 50},
      {"huge byte counts",
       with(service("loading_weights", "", 0),
            [](auto& s) {
              // 100 times this count exceeds 64 bits; the right result is 55 percent, and 80 + 8 ×
              // 55 / 100 = 84.
              s.current = 5'000'000'000'000'000'000;
              s.total = 9'000'000'000'000'000'000;
            }),
       "loading_weights", "加载AI模型权重", 84, 55},
      // An overall percent the status already carries is kept.
      {"aggregate at 100 stays below 100",
       with(service("health_check", "", 100), [](auto& s) { s.aggregateProgress = true; }),
       "health_check", "等待模型服务健康检查", 99, 100},
      {"aggregate without phase percent",
       with(service("initializing_kv", "", 90), [](auto& s) { s.aggregateProgress = true; }),
       "initializing_kv", "初始化 KV Cache", 90, 33},
      {"aggregate phase percent capped",
       with(service("loading_weights", "", 84),
            [](auto& s) {
              // The overall 84 is kept as it is, while the separate phase percent is capped from
              // 150 to 100. When no phase percent is given it is worked back from the window, as
              // in the row before: (90 - 88) × 100 / 6 = 33.
              s.aggregateProgress = true;
              s.phaseProgress = 150;
            }),
       "loading_weights", "加载AI模型权重", 84, 100},
      {"aggregate starting text",
       with(service("", "Booting engine", 75), [](auto& s) { s.aggregateProgress = true; }),
       "starting", "启动AI模型", 75, 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StageProgress got = deploymentServiceStageMessage(c.status);
    EXPECT_EQ(got.stage, c.stage);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.progress, c.progress);
    EXPECT_EQ(got.phaseProgress, c.phase);
  }
}

TEST(ServiceStageTest, AggregatePhaseProgressInvertsTheWindow) {
  struct Case {
    std::string_view stage;
    std::int64_t overall;
    int want;
  };
  // The inverse also rounds down: compiling at 95 is (95 - 94) × 100 / 3 = 33, and "prepare" at 71
  // shares the pull window, (71 - 68) × 100 / 4 = 75. Because both directions round, converting
  // there and back need not return the same percent.
  const Case cases[] = {
      {"pulling", 67, 0},          {"pulling", 68, 0},
      {"pulling", 70, 50},         {"pulling", 72, 100},
      {"prepare", 71, 75},         {"waiting", 98, 50},
      {"health_check", 120, 100},  {"initializing_kv", 90, 33},
      {"loading_weights", 84, 50}, {"compiling_kernels", 95, 33},
      {"deploying", 76, 50},       {"starting", -4, 0},
      {"downloading", 76, 50},  // stages without a service window use the starting one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stage << " at " << c.overall);
    EXPECT_EQ(aggregatePhaseProgress(c.stage, c.overall), c.want);
  }
}

}  // namespace
}  // namespace nbx
