/*
 * Translates what the host reports about a deployment into the stage, text and percentages shown
 * for it. Each stage owns a window of the overall scale, and a stage's own percent is placed
 * inside that window. Reports on the image archive and reports on the starting service take
 * separate paths, which share the stage table and the window arithmetic. The functions keep no
 * state between calls, so each result depends on the report passed in and the fixed tables.
 */
#include "nbx/progress/aggregation.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/text.h"
#include "nbx/catalog/model.h"
#include "nbx/progress/percent.h"
#include "nbx/records/record.h"

namespace nbx {
namespace {

constexpr ProgressWindow kTransferWindow = stageWindow(kStageTransferring);
constexpr ProgressWindow kPullWindow = stageWindow(kStagePulling);
constexpr ProgressWindow kStartWindow = stageWindow(kStageStarting);
constexpr ProgressWindow kHealthWindow = stageWindow(kStageHealthCheck);

constexpr std::string_view kStartingMessage = stageMessage(kStageStarting);

// Status of a file entry.
constexpr std::string_view kFileCompleted = "completed";
constexpr std::string_view kFileTransferring = "transferring";

// Empty both for a word the stage table does not know and for a stage without a window, so callers
// need a fallback for the two alike.
std::optional<ProgressWindow> windowOfWord(std::string_view word) {
  const StageInfo* stage = findStage(word);
  return stage == nullptr ? std::nullopt : stage->window;
}

// Compares exactly, so callers pass a word that has been through normalizedWord().
bool isFinishedStep(std::string_view phase) {
  return phase == kStageCompleted || phase == kStageSucceeded;
}

// The window of a service stage as deploymentServiceStageMessage chooses it.
ProgressWindow serviceStageWindow(std::string_view stage) {
  // Prepare and waiting are shown as pulling and health check, so they must use those windows too;
  // aggregatePhaseProgress() can be handed the raw words.
  if (stage == kStagePrepare || stage == kStagePulling) {
    return kPullWindow;
  }
  if (stage == kStageWaiting) {
    return kHealthWindow;
  }
  return startupStageDefaults(stage).window;
}

}  // namespace

// Integer division rounds down: in a window that starts at 40 and is 20 wide, a phase percent of
// 55 gives 40 + 11 = 51, and 33 gives 46. The phase percent is clamped first, so a wild host value
// cannot leave the window.
int overallPercent(ProgressWindow window, std::int64_t phasePercent) {
  const std::int64_t p = clampPercent(phasePercent);
  return clampPercent(window.start + window.width * p / 100);
}

// Falls back to the window and text of starting for unknown words, for starting itself and for
// stages ranked before it. The lookup of starting is dereferenced unchecked, so that stage must
// stay in the table.
StartupStageDefaults startupStageDefaults(std::string_view stage) {
  // The startup stages after "starting" that have a text of their own.
  if (const StageInfo* found = findStage(stage); found != nullptr &&
                                                 found->rank > findStage(kStageStarting)->rank &&
                                                 found->window && !found->message.empty()) {
    return {*found->window, found->message};
  }
  return {kStartWindow, kStartingMessage};
}

ArtifactProgress normalizeArtifactProgressForDeployment(const RuntimeImageDescriptor& image,
                                                        ArtifactProgress progress) {
  // A completed step is not a completed deployment. Reports of a step still running pass through
  // unchanged; a finished one is rewritten below as the beginning of the step that follows.
  if (!isFinishedStep(normalizedWord(progress.Phase))) {
    return progress;
  }
  progress.Progress = 0;
  progress.TotalFiles = 1;
  progress.CurrentFile = image.name;
  progress.CurrentFileIndex = 1;
  if (progress.ImageLoaded) {
    const PhaseTextInfo& next = phaseText(PhaseText::ImageLoadedNext);
    progress.Phase = next.stage;
    progress.Message = next.message;
    // The byte counts belong to the step that has ended and would otherwise be read as progress of
    // the next one.
    progress.Transfer = {};
    progress.CompletedFiles = 1;
    progress.Files = {{.role = std::string(kRuntimeImageArtifactRole),
                       .name = image.name,
                       .status = std::string(kFileCompleted),
                       .downloadedBytes = image.size,
                       .totalBytes = image.size,
                       .progress = 100}};
    return progress;
  }
  // The archive is downloaded and verified; the transfer to the pod comes next.
  const PhaseTextInfo& ready = phaseText(PhaseText::ArchiveReady);
  progress.Phase = ready.stage;
  progress.Message = ready.message;
  // The total is known from the image before any byte has moved, so the coming transfer starts
  // with its full size.
  progress.Transfer = {.TotalBytes = image.size};
  progress.CompletedFiles = 0;
  progress.Files = {{.role = std::string(kRuntimeImageArtifactRole),
                     .name = image.name,
                     .status = std::string(kFileTransferring),
                     .downloadedBytes = 0,
                     .totalBytes = image.size,
                     .progress = 0}};
  return progress;
}

// Tries the sources from the most specific to the least: a finished step, then a host phase with a
// text in the table, then the host's own phase and message. A missing phase counts as downloading.
StageMessage deploymentProgressStageMessage(const ArtifactProgress& progress) {
  std::string phase = normalizedWord(progress.Phase);
  if (phase.empty()) {
    phase = kStageDownloading;
  }
  const auto shown = [](const PhaseTextInfo& row) {
    return StageMessage{std::string(row.stage), std::string(row.message)};
  };
  if (isFinishedStep(phase)) {
    if (progress.ImageLoaded) {
      const PhaseTextInfo& loaded = phaseText(PhaseText::ImageLoaded);
      // With the image loaded, the host's own message wins if it holds more than blanks.
      const std::string_view message = trimSpace(progress.Message);
      return StageMessage{std::string(loaded.stage),
                          std::string(message.empty() ? loaded.message : message)};
    }
    return shown(phaseText(PhaseText::TransferPending));
  }
  if (const PhaseTextInfo* row = findHostPhaseText(phase)) {
    return shown(*row);
  }
  return StageMessage{std::move(phase), progress.Message};
}

// Percent within the current phase, not of the whole deployment; deploymentAggregateProgress()
// places it in the phase's window.
int phaseProgressPercent(const ArtifactProgress& progress) {
  const int p = clampPercent(progress.Progress);
  // Estimated or missing byte counts say nothing; the host's percent stands.
  const TransferFigures& bytes = progress.Transfer;
  if (bytes.Estimated || bytes.TotalBytes <= 0 || bytes.CurrentBytes < 0) {
    return p;
  }
  const std::string phase = normalizedWord(progress.Phase);
  // In these phases the byte counts measure the work itself, so they override the host's percent.
  // Other phases keep the host's figure even when counts are present.
  if (phase.empty() || phase == kStageDownloading || phase == kStageVerifying ||
      phase == kStageTransferring) {
    return bytePercent(bytes.CurrentBytes, bytes.TotalBytes);
  }
  return p;
}

int deploymentAggregateProgress(const ArtifactProgress& progress) {
  std::string phase = normalizedWord(progress.Phase);
  // Downloaded counts as finished here, though isFinishedStep() does not include it.
  if (phase == kStageCompleted || phase == kStageSucceeded || phase == kStageDownloaded) {
    // A finished step stands at the start of the next one: the pull once the
    // image is on the pod, else the transfer of the downloaded archive.
    return progress.ImageLoaded ? kPullWindow.start : kTransferWindow.start;
  }
  if (phase.empty()) {
    phase = kStageDownloading;
  }
  if (const std::optional<ProgressWindow> window = windowOfWord(phase)) {
    return overallPercent(*window, phaseProgressPercent(progress));
  }
  // The host's own percent of a phase off the scale; 100 belongs to the
  // finished deployment alone, and a running one could never come back from it.
  return std::min(clampPercent(progress.Progress), 99);
}

StageProgress deploymentServiceStageMessage(const HostServiceDeployStatus& status) {
  std::string message(trimSpace(status.message));
  if (message.empty()) {
    message = kStartingMessage;
  }
  // Built after the default text is filled in, so that text takes part in the matching as well.
  // Lowering affects ASCII letters, which is why the ASCII hints below are all lower case.
  const std::string hints = asciiLower(message + " " + status.stage + " " + status.currentLayer);
  const bool finished = status.stage == kStageCompleted || status.status == kServiceStatusComplete;

  std::string_view stage;
  // The order of these branches decides when several hints match: a message about loading weights
  // into the cache contains both "weight" and "cache", and is shown as loading weights because
  // that is tested first. A new hint can take reports away from every branch below it.
  if (status.stage == kStageLoadingWeights || containsAny(hints, {"weight", "权重"})) {
    stage = kStageLoadingWeights;
  } else if (status.stage == kStageInitializingKv ||
             containsAny(hints, {"kv", "cache", "初始化"})) {
    stage = kStageInitializingKv;
  } else if (status.stage == kStageCompilingKernels ||
             containsAny(hints, {"compile", "triton", "flashinfer", "cuda", "编译"})) {
    stage = kStageCompilingKernels;
  } else if (status.stage == kStageHealthCheck || status.stage == kStageWaiting ||
             containsAny(hints, {"health", "wait", "健康"})) {
    stage = kStageHealthCheck;
  } else if (status.stage == kStagePulling || status.stage == kStagePrepare ||
             containsAny(hints, {"pull", "image"})) {
    stage = kStagePulling;
  } else if (finished) {
    // Reached when the service is finished but nothing named a stage; the health check then shows
    // the text for a service that is up.
    stage = kStageHealthCheck;
  } else {
    stage = kStageStarting;
  }

  StageProgress out;
  out.stage = stage;
  if (stage == kStageStarting) {
    // A status carrying its own overall percent, or a text about starting,
    // gets the plain starting text; any other host text says more and is kept.
    out.message = status.aggregateProgress || containsAny(hints, {"start"})
                      ? std::string(kStartingMessage)
                      : message;
  } else if (stage == kStageHealthCheck) {
    out.message =
        finished ? phaseText(PhaseText::ServiceUp).message : startupStageDefaults(stage).message;
  } else if (stage == kStagePulling) {
    out.message = message;
  } else {
    out.message = startupStageDefaults(stage).message;
  }

  int phase = clampPercent(status.progress);
  // Counts are preferred to the reported percent when there is a total; the pull is left out
  // because its percent has a scale of its own.
  if (status.total > 0 && status.current >= 0 && stage != kStagePulling) {
    phase = bytePercent(status.current, status.total);
  }
  if (stage == kStagePulling && !status.aggregateProgress) {
    // The pull reports its own percent, of which 80 already means done.
    phase =
        status.progress >= 80
            ? 100
            : clampPercent(static_cast<std::int64_t>(
                  static_cast<double>(std::max<std::int64_t>(status.progress, 0)) * 100.0 / 80.0));
  }

  // Here the host's percent already covers the whole deployment, so it is not placed in a window
  // again and the phase worked out above goes unused. A phase percent below 1 is taken as missing
  // and derived from the overall one.
  if (status.aggregateProgress) {
    out.progress = std::min(clampPercent(status.progress), 99);
    out.phaseProgress = status.phaseProgress >= 1
                            ? static_cast<int>(std::min<std::int64_t>(status.phaseProgress, 100))
                            : aggregatePhaseProgress(stage, out.progress);
  } else {
    // Capped because the window's end may be 100, which a deployment still running must not show.
    out.progress = std::min(overallPercent(serviceStageWindow(stage), phase), 99);
    out.phaseProgress = phase;
  }
  return out;
}

// The reverse of overallPercent(): in a window that starts at 40 and is 20 wide, an overall 51
// gives 11 * 100 / 20 = 55. Values outside the window become 0 or 100. Those two early returns
// also catch a window of width 0, so the division never sees it.
int aggregatePhaseProgress(std::string_view stage, std::int64_t overall) {
  const ProgressWindow window = serviceStageWindow(stage);
  if (overall <= window.start) {
    return 0;
  }
  if (overall >= window.start + window.width) {
    return 100;
  }
  return clampPercent((overall - window.start) * 100 / window.width);
}

}  // namespace nbx
