// The one overall progress scale of a deployment (0 to 99 while it runs, 100 on
// completion) and the mapping of image-preparation snapshots and host service
// statuses onto it. Pure functions over values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "nbx/bridge/records.h"
#include "nbx/catalog/runtime_image.h"
#include "nbx/catalog/artifact_progress.h"
#include "nbx/records/stage.h"

namespace nbx {

// Words of a host service status's `status` field.
inline constexpr std::string_view kServiceStatusEstimated = "estimated";  // set by our estimates
inline constexpr std::string_view kServiceStatusComplete = "complete";
inline constexpr std::string_view kServiceStatusFailed = "failed";
inline constexpr std::string_view kServiceStatusCanceled = "canceled";
inline constexpr std::string_view kServiceStatusError = "error";

// The model server's startup phases in the order a user sees them.
inline constexpr std::array<std::string_view, 5> kStartupPhases = {
    kStageStarting, kStageLoadingWeights, kStageInitializingKv, kStageCompilingKernels,
    kStageHealthCheck};

// start + width × phasePercent / 100 in integer arithmetic, with phasePercent
// first clamped to 0–100; the result is clamped to 0–100.
int overallPercent(ProgressWindow window, std::int64_t phasePercent);

// Window and default message of a startup stage ("loading_weights",
// "initializing_kv", "compiling_kernels", "health_check"); any other word,
// "starting" included, gets the starting window. `stage` is compared exactly.
// The message points to a static constant.
struct StartupStageDefaults {
  ProgressWindow window;
  std::string_view message;
};
StartupStageDefaults startupStageDefaults(std::string_view stage);

struct StageMessage {
  std::string stage;
  std::string message;
};

// Rewrites a finished preparation step ("completed" or "succeeded", any case,
// blanks around it) as the start of the next one: "pulling" when the image is
// already loaded on the pod, else "transferring" of the downloaded archive,
// with one file entry for the archive of `image`. Any other snapshot is
// returned unchanged.
ArtifactProgress normalizeArtifactProgressForDeployment(const RuntimeImageDescriptor& image,
                                                        ArtifactProgress progress);

// The record's stage word and message for a preparation snapshot. An empty
// phase counts as "downloading"; an unknown phase is shown as it is (trimmed,
// lower-cased) with the snapshot's own message.
StageMessage deploymentProgressStageMessage(const ArtifactProgress& progress);

// Percent within the snapshot's phase, 0–100: the byte ratio while bytes are
// downloaded, verified or transferred and the counts are real, else the
// snapshot's `Progress` clamped.
int phaseProgressPercent(const ArtifactProgress& progress);

// The snapshot's place on the overall scale, 0–100. A finished step sits at
// the start of the next one (68 when the image is loaded, else 40); "failed",
// "canceled" and unknown phases keep the snapshot's clamped `Progress`.
int deploymentAggregateProgress(const ArtifactProgress& progress);

// Maps a host service status (or one of our estimates) onto the record. The
// stage is read from the status's stage word and, failing that, from hints in
// its message and current layer. A status flagged `aggregateProgress` already
// carries an overall percent, which is kept (capped at 99); otherwise the
// phase percent is placed in the stage's window. The overall percent never
// exceeds 99: only completing the deployment shows 100.
StageProgress deploymentServiceStageMessage(const HostServiceDeployStatus& status);

// The percent within `stage` that the overall percent `overall` stands for:
// 0 at or below the stage's window, 100 at or above its end. Stages without a
// service window of their own use the "starting" window. `stage` is compared
// exactly.
int aggregatePhaseProgress(std::string_view stage, std::int64_t overall);

}  // namespace nbx
