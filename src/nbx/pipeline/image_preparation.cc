#include "nbx/pipeline/image_preparation.h"

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "nbx/catalog/deployment_mode.h"
#include "nbx/catalog/model.h"
#include "nbx/pipeline/host_job.h"
#include "nbx/pipeline/retry.h"
#include "nbx/progress/aggregation.h"
#include "nbx/progress/percent.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

constexpr std::string_view kPhaseCompleted = "completed";
constexpr std::string_view kPhaseTransferring = "transferring";
constexpr std::string_view kPhaseLoading = "loading";

ArtifactFileProgress imageFile(const RuntimeImageDescriptor& image, std::string_view status,
                               std::int64_t downloaded, std::int64_t total, std::int64_t progress) {
  return {.role = std::string(kRuntimeImageArtifactRole),
          .name = image.name,
          .status = std::string(status),
          .downloadedBytes = downloaded,
          .totalBytes = total,
          .progress = static_cast<std::int32_t>(progress)};
}

// The preparation's successful end: the network drive root of the user.
std::expected<PreparedArtifacts, PreparationFailure> preparedFor(std::string_view userID) {
  Result<std::string> root = networkDriveRoot(userID);
  if (!root) {
    return std::unexpected(PreparationFailure{std::move(root).error(), {}});
  }
  return PreparedArtifacts{.Root = *std::move(root), .Ready = true};
}

}  // namespace

Result<std::string> networkDriveRoot(std::string_view userID) {
  const std::string_view id = trimSpace(userID);
  const bool invalid = id.empty() || id == "." || id == ".." ||
                       std::filesystem::path(id).filename() != id ||
                       id.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string_view::npos;
  if (invalid) {
    return fail(errorf("user id is invalid"));
  }
  return (std::filesystem::path(kNetworkDriveMount) / kModelStoragePath).string();
}

Result<bool> preflightRuntimeImage(const Context& ctx, const HostBridge& bridge,
                                   std::string_view serial, std::string_view userID,
                                   const RuntimeImageDescriptor& image) {
  Result<std::optional<ImageStatusResponse>> status = withRetries(ctx, [&] {
    return bridge.fetchImageStatus(
        ctx, serial, {.image = runtimeImageReference(), .imageId = image.imageId}, userID);
  });
  if (!status) {
    if (std::optional<Error> reason = ctx.err()) {
      return fail(*std::move(reason));
    }
    return false;  // still failing: the image cannot be confirmed
  }
  if (!*status || !(*status)->ready) {
    return false;
  }
  const std::string_view wanted = trimSpace(image.imageId);
  return wanted.empty() || asciiLower(wanted) == asciiLower(trimSpace((*status)->imageId));
}

ArtifactProgress imageLoadProgress(const RuntimeImageDescriptor& image,
                                   const ImageLoadResponse& response) {
  std::string phase(trimSpace(response.phase));
  if (phase.empty()) {
    phase = trimSpace(response.status);
  }
  if (phase == kPhaseCompleted || response.loaded || response.reused) {
    phase = kPhaseCompleted;
  } else if (phase == "queued") {
    phase = kPhaseTransferring;
  }
  const std::int64_t total = response.totalBytes < 1 ? image.size : response.totalBytes;
  std::int64_t current = response.currentBytes;
  if (current < 1 && response.progress > 0 && total > 0) {
    current = percentOf(total, response.progress);
  }
  const bool done = response.loaded || response.reused || response.status == "succeeded";
  std::int64_t progress = done ? 100 : std::clamp<std::int64_t>(response.progress, 0, 100);
  if (!done && phase == kPhaseTransferring && total > 0 && current >= 0) {
    progress = bytePercent(current, total);
  }
  const bool loading = phase == kPhaseLoading;
  if (loading || done) {
    current = 0;
  }
  const std::int64_t reportedTotal = loading || done ? 0 : total;
  return {.TotalFiles = 1,
          .CompletedFiles = done ? 1 : 0,
          .CurrentFile = image.name,
          .CurrentFileIndex = 1,
          .Progress = progress,
          .Phase = phase,
          .CurrentBytes = current,
          .TotalBytes = reportedTotal,
          .SpeedBytesPerSecond = response.speedBytesPerSecond,
          .ETASeconds = response.etaSeconds,
          .Estimated = response.estimated || loading,
          .Message = response.message,
          .Files = {imageFile(image, phase, current, total, progress)},
          .ImageLoaded = done};
}

ArtifactProgress reusedImageProgress(const RuntimeImageDescriptor& image) {
  return {.TotalFiles = 1,
          .CompletedFiles = 1,
          .CurrentFile = image.name,
          .CurrentFileIndex = 1,
          .Progress = 100,
          .Phase = std::string(kPhaseCompleted),
          .Message = "算力舱已有相同运行镜像，跳过归档校验和传输",
          .Files = {imageFile(image, kPhaseCompleted, 0, 0, 100)},
          .ImageLoaded = true};
}

ArtifactProgress transferStartProgress(const RuntimeImageDescriptor& image) {
  return {.TotalFiles = 1,
          .CompletedFiles = 0,
          .CurrentFile = image.name,
          .CurrentFileIndex = 1,
          .Progress = 0,
          .Phase = std::string(kPhaseTransferring),
          .CurrentBytes = 0,
          .TotalBytes = image.size,
          .Message = "准备从网盘传输运行镜像到算力舱",
          .Files = {imageFile(image, kPhaseTransferring, 0, image.size, 0)},
          .ImageLoaded = false};
}

std::expected<PreparedArtifacts, PreparationFailure> prepareRuntimeImageWithProgress(
    const Context& ctx, const HostBridge& bridge, std::string_view serial, std::string_view userID,
    const PreparationObserver& observer, const RuntimeImageDescriptor& image) {
  const auto failWith = [](Error error) {
    return std::unexpected(PreparationFailure{std::move(error), {}});
  };
  const auto report = [&](const ArtifactProgress& snapshot) {
    if (observer.onProgress) {
      observer.onProgress(snapshot);
    }
  };
  if (Result<void> valid = validateRuntimeImageDescriptor(image); !valid) {
    return failWith(std::move(valid).error());
  }
  Result<bool> loaded = preflightRuntimeImage(ctx, bridge, serial, userID, image);
  if (!loaded) {
    return failWith(std::move(loaded).error());
  }
  if (*loaded) {
    report(reusedImageProgress(image));
    return preparedFor(userID);
  }
  if (auto downloaded = downloadRuntimeImage(ctx, bridge, userID, image, observer); !downloaded) {
    return std::unexpected(std::move(downloaded).error());
  }
  report(transferStartProgress(image));
  Result<ImageLoadResponse> started = withRetries(ctx, [&] {
    return bridge.requestImageLoad(ctx, serial,
                                   {.storagePath = std::string(kModelStoragePath),
                                    .image = runtimeImageReference(),
                                    .imageId = image.imageId,
                                    .name = image.name,
                                    .size = image.size,
                                    .sha256 = image.sha256,
                                    .async = true},
                                   userID);
  });
  if (!started) {
    return failWith(std::move(started).error());
  }
  ImageLoadResponse job = *std::move(started);
  report(imageLoadProgress(image, job));
  HostJobGuard running(ctx.clock(), [&](const Context& fresh, const std::string& jobID) {
    return withoutValue(bridge.postImageLoadCancel(fresh, serial, jobID, userID));
  });
  PollOutage outage(ctx.clock(), observer.onLogLine);
  while (!trimSpace(job.jobId).empty() && !job.loaded) {
    if (job.status == "succeeded") {
      break;
    }
    if (job.status == "failed" || job.status == "canceled") {
      running.ended();
      const std::string_view reason = firstNonBlank({job.error, job.message});
      return failWith(errorf("{}", reason.empty() ? "算力舱镜像导入失败" : reason));
    }
    running.running(job.jobId);
    ctx.sleepFor(kHostJobPollInterval).ignoreError();  // an ended token is handled next
    if (std::optional<Error> ended = ctx.err()) {
      return failWith(*std::move(ended));
    }
    Result<ImageLoadResponse> polled = bridge.fetchImageLoad(ctx, serial, job.jobId, userID);
    if (std::optional<Error> ended = ctx.err()) {
      return failWith(*std::move(ended));  // ended during the poll: the job still runs
    }
    if (!polled) {
      if (outage.rideOut(polled.error())) {
        continue;  // the job keeps its last snapshot until the host answers again
      }
      return failWith(std::move(polled).error());
    }
    outage.answered();
    job = *std::move(polled);
    report(imageLoadProgress(image, job));
  }
  running.ended();
  if (job.loaded || job.status == "succeeded") {
    return preparedFor(userID);
  }
  return failWith(errorf("主项目未确认运行镜像已导入算力舱"));
}

std::expected<PreparedArtifacts, PreparationFailure> prepareArtifactsWithFileProgress(
    const Context& ctx, const HostBridge& bridge, BinarySemaphore& gate, std::string_view serial,
    std::string_view userID, const PreparationObserver& observer) {
  Result<SemaphoreSlot> admitted = gate.acquire(ctx);
  if (!admitted) {
    return std::unexpected(PreparationFailure{std::move(admitted).error(), {}});
  }
  return prepareRuntimeImageWithProgress(ctx, bridge, serial, userID, observer,
                                         runtimeImageDescriptor());
}

bool showPreparationSnapshot(DeploymentState& state, const std::string& id,
                             const RuntimeImageDescriptor& image,
                             const ArtifactProgress& snapshot) {
  const ArtifactProgress progress = normalizeArtifactProgressForDeployment(image, snapshot);
  StageMessage shown = deploymentProgressStageMessage(progress);
  const StageProgress stage{.stage = std::move(shown.stage),
                            .message = std::move(shown.message),
                            .progress = deploymentAggregateProgress(progress),
                            .phaseProgress = phaseProgressPercent(progress)};
  return state.updateRecord(id, [&](DeploymentRecord& r) { showPreparation(r, stage, progress); });
}

}  // namespace nbx
