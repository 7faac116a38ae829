// The stages a deployment passes through: their words, their order (rank),
// the stretch of the one overall progress scale each covers, and the message
// a record shows there by default. One table, read by the record store's
// stage guard and by the progress scale; a new stage is one row. Beside it,
// one table holds the texts shown at the points of the way that say more
// than their stage's default.
//
// Thread rule: constants and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nbx {

// Stage and phase words, as the host reports them and as records show them.
inline constexpr std::string_view kStageQueued = "queued";
inline constexpr std::string_view kStageChecking = "checking";
// The stage a failed service start passes through while it frees the pod;
// it may move a record's stage back.
inline constexpr std::string_view kStageStopping = "stopping";
inline constexpr std::string_view kStageDownloading = "downloading";
inline constexpr std::string_view kStageVerifying = "verifying";
inline constexpr std::string_view kStageDownloaded = "downloaded";
inline constexpr std::string_view kStageTransferring = "transferring";
inline constexpr std::string_view kStageLoading = "loading";  // docker load on the pod
inline constexpr std::string_view kStagePrepare = "prepare";
inline constexpr std::string_view kStagePulling = "pulling";
inline constexpr std::string_view kStageDeploying = "deploying";
inline constexpr std::string_view kStageStarting = "starting";
inline constexpr std::string_view kStageLoadingWeights = "loading_weights";
inline constexpr std::string_view kStageInitializingKv = "initializing_kv";
inline constexpr std::string_view kStageCompilingKernels = "compiling_kernels";
inline constexpr std::string_view kStageWaiting = "waiting";
inline constexpr std::string_view kStageHealthCheck = "health_check";
inline constexpr std::string_view kStageReady = "ready";  // where a succeeded record rests
inline constexpr std::string_view kStageCompleted = "completed";
inline constexpr std::string_view kStageSucceeded = "succeeded";
inline constexpr std::string_view kStageFailed = "failed";
inline constexpr std::string_view kStageCanceled = "canceled";
inline constexpr std::string_view kStageStopped = "stopped";  // a stopped service rests here

// The stretch of the overall scale one stage covers: the stage at 0 % sits at
// `start`, at 100 % at `start + width`. A fixed point has width 0.
struct ProgressWindow {
  int start;
  int width;
};

struct StageInfo {
  std::string_view word;
  int rank;  // 1..15 along the way; stages of one rank may follow each other
  std::optional<ProgressWindow> window;  // none for the resting stages
  std::string_view message;              // the default text, where the stage has one; the
                                         // stop of a failed start has texts of its own
};

// Every stage on the way, in rank order.
inline constexpr StageInfo kStages[] = {
    {kStageQueued, 1, ProgressWindow{10, 0}, "等待部署"},
    {kStageChecking, 2, ProgressWindow{0, 5}, "检查算力舱环境"},
    {kStageStopping, 3, ProgressWindow{5, 5}, "停止用户已确认的冲突模型服务"},
    {kStageDownloading, 4, ProgressWindow{10, 25}, "下载AI模型到网盘,方便以后快速安装"},
    {kStageVerifying, 5, ProgressWindow{35, 5}, ""},
    {kStageTransferring, 6, ProgressWindow{40, 15}, ""},
    {kStageLoading, 7, ProgressWindow{55, 13}, ""},
    {kStagePrepare, 8, ProgressWindow{68, 4}, ""},
    {kStageDeploying, 8, ProgressWindow{72, 8}, ""},
    {kStagePulling, 9, ProgressWindow{68, 4}, "准备模型服务（检查算力舱中的预构建镜像）"},
    {kStageStarting, 10, ProgressWindow{72, 8}, "启动AI模型"},
    {kStageLoadingWeights, 11, ProgressWindow{80, 8}, "加载AI模型权重"},
    {kStageInitializingKv, 12, ProgressWindow{88, 6}, "初始化 KV Cache"},
    {kStageCompilingKernels, 13, ProgressWindow{94, 3}, "编译 CUDA 内核"},
    {kStageWaiting, 14, ProgressWindow{97, 2}, ""},
    {kStageHealthCheck, 14, ProgressWindow{97, 2}, "等待模型服务健康检查"},
    {kStageReady, 15, std::nullopt, ""},
    {kStageSucceeded, 15, std::nullopt, ""},
    {kStageCompleted, 15, std::nullopt, ""},
};

// The table's row of `word`, compared exactly; null for words off the way
// ("failed", "canceled", "stopped", "downloaded", "").
constexpr const StageInfo* findStage(std::string_view word) {
  for (const StageInfo& stage : kStages) {
    if (stage.word == word) {
      return &stage;
    }
  }
  return nullptr;
}

// The window of a stage that has one.
constexpr ProgressWindow stageWindow(std::string_view word) { return *findStage(word)->window; }
// The default text of a stage on the way.
constexpr std::string_view stageMessage(std::string_view word) { return findStage(word)->message; }

// The texts shown at points of the image preparation and the service start
// that say more than their stage's default message, in kPhaseTexts' order.
enum class PhaseText {
  // Shown for the preparation phase the host reports.
  PreparationFailed,
  Queued,
  ImageLoading,
  PreparationCanceled,
  ArchiveChecking,
  ArchiveVerifying,
  ArchiveReady,
  Downloading,
  Transferring,
  // Set by the service where no phase word of the host leads.
  TransferPending,
  TransferStart,
  ImageLoaded,
  ImageLoadedNext,
  ImageReused,
  ServiceUp,
};

struct PhaseTextInfo {
  PhaseText text;
  std::string_view hostPhase;  // the preparation phase the host reports for it; "" for none
  std::string_view stage;      // the stage (or the snapshot's phase) it is shown with
  std::string_view message;
};

// One row per text, in PhaseText's order.
inline constexpr PhaseTextInfo kPhaseTexts[] = {
    {PhaseText::PreparationFailed, kStageFailed, kStageFailed, "运行镜像处理失败"},
    {PhaseText::Queued, kStageQueued, kStageQueued, "等待下载AI模型到网盘"},
    {PhaseText::ImageLoading, kStageLoading, kStageLoading,
     "算力舱正在导入 Docker 镜像（解压镜像层）"},
    {PhaseText::PreparationCanceled, kStageCanceled, kStageCanceled, "运行镜像处理已中止"},
    {PhaseText::ArchiveChecking, kStageChecking, kStageChecking, "检查网盘中的运行镜像归档"},
    {PhaseText::ArchiveVerifying, kStageVerifying, kStageVerifying, "校验网盘中的运行镜像归档"},
    {PhaseText::ArchiveReady, kStageDownloaded, kStageTransferring,
     "运行镜像归档已下载并校验，准备传输到算力舱"},
    {PhaseText::Downloading, kStageDownloading, kStageDownloading, stageMessage(kStageDownloading)},
    {PhaseText::Transferring, kStageTransferring, kStageTransferring,
     "网盘 → 算力舱：传输运行镜像"},
    {PhaseText::TransferPending, "", kStageTransferring, "网盘 → 算力舱：准备传输运行镜像"},
    {PhaseText::TransferStart, "", kStageTransferring, "准备从网盘传输运行镜像到算力舱"},
    {PhaseText::ImageLoaded, "", kStageLoading, "运行镜像已导入算力舱"},
    {PhaseText::ImageLoadedNext, "", kStagePulling, "运行镜像已导入算力舱，准备模型服务"},
    {PhaseText::ImageReused, "", kStageCompleted, "算力舱已有相同运行镜像，跳过归档校验和传输"},
    {PhaseText::ServiceUp, "", kStageHealthCheck, "模型服务已启动，确认 API 健康状态"},
};

constexpr bool phaseTextsInOrder() {
  std::size_t index = 0;
  for (const PhaseTextInfo& row : kPhaseTexts) {
    if (static_cast<std::size_t>(row.text) != index++) {
      return false;
    }
  }
  return index == static_cast<std::size_t>(PhaseText::ServiceUp) + 1;
}
static_assert(phaseTextsInOrder(), "kPhaseTexts has one row per PhaseText, in its order");

// The row of `text`.
constexpr const PhaseTextInfo& phaseText(PhaseText text) {
  return kPhaseTexts[static_cast<std::size_t>(text)];
}

// The row shown for the preparation phase `phase` the host reports, compared
// exactly; null for a phase without a text of its own.
constexpr const PhaseTextInfo* findHostPhaseText(std::string_view phase) {
  for (const PhaseTextInfo& row : kPhaseTexts) {
    if (!row.hostPhase.empty() && row.hostPhase == phase) {
      return &row;
    }
  }
  return nullptr;
}

// Where the image on the pod is ready and the model service is about to be
// pulled, and where its start begins: the points a run, a cancel and a
// restart share.
inline constexpr int kImageReadyProgress = stageWindow(kStagePulling).start;
inline constexpr int kServiceStartProgress = stageWindow(kStageStarting).start;

// The rank of a stage word, trimmed and lower-cased first; 0 off the way.
int deploymentStageRank(std::string_view stage);

// What a record shows for a progress value: stage word, message, overall
// percent (`progress`) and the percent within the stage (`phaseProgress`).
struct StageProgress {
  std::string stage;
  std::string message;
  int progress = 0;
  int phaseProgress = 0;
};

}  // namespace nbx
