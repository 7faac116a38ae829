#include "nbx/pipeline/artifact_download.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/text.h"
#include "nbx/build_settings.h"
#include "nbx/catalog/model.h"
#include "nbx/pipeline/host_job.h"
#include "nbx/pipeline/retry.h"
#include "nbx/progress/percent.h"

namespace nbx {

namespace {

constexpr std::string_view kJobSucceeded = "succeeded";
constexpr std::string_view kJobFailed = "failed";
constexpr std::string_view kJobCanceled = "canceled";
constexpr std::string_view kJobQueued = "queued";

bool isTerminalJobStatus(std::string_view status) {
  return status == kJobSucceeded || status == kJobFailed || status == kJobCanceled;
}

// Phases whose percent is measured in bytes.
bool isByteMeasuredPhase(std::string_view phase) {
  return isOneOf(normalizedWord(phase), {"verifying", "downloading", "transferring"});
}

// The file entry's status for a job status.
std::string fileStatusFor(std::string_view jobStatus) {
  if (jobStatus == kJobFailed || jobStatus == kJobQueued || jobStatus == kJobCanceled) {
    return std::string(jobStatus);
  }
  return jobStatus == kJobSucceeded ? "completed" : "downloading";
}

}  // namespace

ArtifactPrepareRequest artifactPrepareRequest(const RuntimeImageDescriptor& image) {
  return {.namespace_ = fmt::format("{}/models", build::kAppPackageId),
          .storagePath = std::string(kModelStoragePath),
          .artifacts = {{std::string(kRuntimeImageArtifactRole),
                         {ArtifactFile{.name = image.name,
                                       .size = image.size,
                                       .sha256 = image.sha256,
                                       .url = image.url}}}},
          .verifySha256 = true};
}

ArtifactProgress runtimeImageProgress(const RuntimeImageDescriptor& image,
                                      const ArtifactPrepareResponse& response) {
  ArtifactProgress p{.TotalFiles = response.totalFiles,
                     .CompletedFiles = response.completedFiles,
                     .CurrentFile = response.currentFile,
                     .CurrentFileIndex = response.currentFileIndex,
                     .Progress = response.progress,
                     .Phase = response.phase,
                     .CurrentBytes = response.currentBytes,
                     .TotalBytes = response.totalBytes,
                     .SpeedBytesPerSecond = response.speedBytesPerSecond,
                     .ETASeconds = response.etaSeconds,
                     .Estimated = response.estimated,
                     .Message = response.message,
                     .Files = response.files,
                     .ImageLoaded = false};
  if (p.Phase.empty()) {
    p.Phase = response.status;
  }
  if (p.CurrentBytes == 0 && response.progress > 0 && image.size > 0) {
    p.CurrentBytes = percentOf(image.size, response.progress);
  }
  if (p.TotalBytes == 0) {
    p.TotalBytes = image.size;
  }
  if (!p.Estimated && p.TotalBytes > 0 && p.CurrentBytes >= 0 && isByteMeasuredPhase(p.Phase)) {
    p.Progress = bytePercent(p.CurrentBytes, p.TotalBytes);
  }
  if (p.TotalFiles == 0) {
    p.TotalFiles = 1;
  }
  p.CompletedFiles = std::min<std::int64_t>(p.CompletedFiles, 1);
  if (p.CurrentFile.empty() && !isTerminalJobStatus(response.status)) {
    p.CurrentFile = image.name;
    p.CurrentFileIndex = 1;
  }
  if (p.Files.empty()) {
    p.Files.push_back({.role = std::string(kRuntimeImageArtifactRole),
                       .name = image.name,
                       .status = fileStatusFor(response.status),
                       .downloadedBytes = percentOf(image.size, p.Progress),
                       .totalBytes = image.size,
                       .progress = static_cast<std::int32_t>(p.Progress)});
  } else {
    for (ArtifactFileProgress& file : p.Files) {
      if (file.role.empty()) {
        file.role = kRuntimeImageArtifactRole;
      }
    }
  }
  if (response.status == kJobSucceeded) {
    p.Phase = "completed";
    p.Progress = 100;
    p.CompletedFiles = 1;
    p.CurrentBytes = image.size;
    p.TotalBytes = image.size;
    ArtifactFileProgress& first = p.Files.front();
    first.status = "completed";
    first.downloadedBytes = image.size;
    first.progress = 100;
  }
  return p;
}

std::expected<void, PreparationFailure> downloadRuntimeImage(const Context& ctx,
                                                             const HostBridge& bridge,
                                                             std::string_view userID,
                                                             const RuntimeImageDescriptor& image,
                                                             const PreparationObserver& observer) {
  const auto failWith = [](Error error, std::string aria2Log = {}) {
    return std::unexpected(PreparationFailure{std::move(error), std::move(aria2Log)});
  };
  const auto report = [&](const ArtifactPrepareResponse& job) {
    if (observer.onProgress) {
      observer.onProgress(runtimeImageProgress(image, job));
    }
  };
  if (Result<void> capable =
          withRetries(ctx, [&] { return bridge.requireAria2Downloader(ctx, userID); });
      !capable) {
    return failWith(std::move(capable).error());
  }
  Salvaged<ArtifactPrepareResponse> started = withRetries(ctx, [&] {
    return bridge.requestArtifactPreparation(ctx, artifactPrepareRequest(image), userID);
  });
  if (started.error) {
    return failWith(*std::move(started.error), std::move(started.value.aria2Log));
  }
  ArtifactPrepareResponse job = std::move(started.value);
  report(job);
  HostJobGuard running(ctx.clock(), [&](const Context& fresh, const std::string& jobID) {
    return withoutValue(bridge.postArtifactPreparationCancel(fresh, jobID, userID));
  });
  PollOutage outage(ctx.clock(), observer.onLogLine);
  for (;;) {
    if (job.status == kJobSucceeded) {
      running.ended();
      return {};
    }
    if (job.status == kJobFailed || job.status == kJobCanceled) {
      running.ended();
      const std::string_view reason = firstNonBlank({job.error, job.message});
      return failWith(errorf("{}", reason.empty() ? "主项目 Aria2 运行镜像归档下载失败" : reason),
                      job.aria2Log);
    }
    const std::string jobID(trimSpace(job.jobId));
    if (jobID.empty()) {
      return failWith(errorf("主项目未返回运行镜像下载任务 ID"));
    }
    running.running(jobID);
    ctx.sleepFor(kHostJobPollInterval).ignoreError();  // an ended token is handled next
    if (std::optional<Error> ended = ctx.err()) {
      return failWith(*std::move(ended));
    }
    Salvaged<ArtifactPrepareResponse> polled = bridge.fetchArtifactPreparation(ctx, jobID, userID);
    if (std::optional<Error> ended = ctx.err()) {
      return failWith(*std::move(ended));  // ended during the poll: the job still runs
    }
    if (polled.error) {
      if (outage.rideOut(*polled.error)) {
        continue;  // the job keeps its last snapshot until the host answers again
      }
      std::string log = trimSpace(polled.value.aria2Log).empty() ? std::move(job.aria2Log)
                                                                 : std::move(polled.value.aria2Log);
      return failWith(*std::move(polled.error), std::move(log));
    }
    outage.answered();
    job = std::move(polled.value);
    report(job);
  }
}

}  // namespace nbx
