/*
 * Has the host download the runtime image archive and follows the job to its end.
 * downloadRuntimeImage() first checks the host's downloader, unless a stored job is being resumed,
 * then runs the host job loop with a DownloadSteps object that starts, polls and cancels over the
 * bridge. Start and poll answers pass through take(), which keeps the latest log and accepted
 * answer and reports progress in the form runtimeImageProgress() gives it. After a failure the
 * kept log leaves with the RunError.
 */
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

// Phases whose percent is measured in bytes.
bool isByteMeasuredPhase(std::string_view phase) {
  return isOneOf(normalizedWord(phase), {"verifying", "downloading", "transferring"});
}

// The file entry's status for a job status.
std::string fileStatusFor(std::string_view jobStatus) {
  // These three words are passed on as they are; a status that is not known here, even an empty
  // one, counts as downloading.
  if (jobStatus == kJobFailed || jobStatus == kJobQueued || jobStatus == kJobCanceled) {
    return std::string(jobStatus);
  }
  return jobStatus == kJobSucceeded ? "completed" : "downloading";
}

}  // namespace

// Asks for one role with a single file, which is what runtimeImageProgress() relies on when it
// fills gaps in the answers.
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

// Works in a fixed order: fill in missing figures, derive the percent from them, complete the file
// list, and let success overrule everything.
ArtifactProgress runtimeImageProgress(const RuntimeImageDescriptor& image,
                                      const ArtifactPrepareResponse& response) {
  ArtifactProgress p{.TotalFiles = response.totalFiles,
                     .CompletedFiles = response.completedFiles,
                     .CurrentFile = response.currentFile,
                     .CurrentFileIndex = response.currentFileIndex,
                     .Progress = response.progress,
                     .Phase = response.phase,
                     .Transfer = response.transfer,
                     .Message = response.message,
                     .Files = response.files,
                     .ImageLoaded = false};
  // Must precede the phase test below, so that a host that sends only a status can still count as
  // byte-measured.
  if (p.Phase.empty()) {
    p.Phase = response.status;
  }
  // A reference into p, so changes made through it land in the result.
  TransferFigures& bytes = p.Transfer;
  // Derives the missing byte count from the percent: 25 percent of a 2000-byte image is taken as
  // 500 bytes.
  if (bytes.CurrentBytes == 0 && response.progress > 0 && image.size > 0) {
    bytes.CurrentBytes = percentOf(image.size, response.progress);
  }
  // Needed before the percent is worked out, because the total is its divisor.
  if (bytes.TotalBytes == 0) {
    bytes.TotalBytes = image.size;
  }
  // Real byte counts replace the host's percent, but only in phases that move or check bytes.
  // Estimated or negative figures leave the reported percent alone.
  if (!bytes.Estimated && bytes.TotalBytes > 0 && bytes.CurrentBytes >= 0 &&
      isByteMeasuredPhase(p.Phase)) {
    p.Progress = bytePercent(bytes.CurrentBytes, bytes.TotalBytes);
  }
  if (p.TotalFiles == 0) {
    p.TotalFiles = 1;
  }
  // There is just one image, so a host that counts 3 completed files is shown as 1.
  p.CompletedFiles = std::min<std::int64_t>(p.CompletedFiles, 1);
  // Only a running job gets a current file filled in; a queued or finished one keeps the field
  // empty.
  if (p.CurrentFile.empty() && hostJobState(response.status) == HostJobState::Running) {
    p.CurrentFile = image.name;
    p.CurrentFileIndex = 1;
  }
  // Without a file list from the host, one entry is made from the overall figures, using the
  // percent as corrected above. Entries the host did send only have a blank role filled in.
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
  // Comes last so that a success answer with stale or missing figures still shows as complete.
  if (response.status == kJobSucceeded) {
    p.Phase = "completed";
    p.Progress = 100;
    p.CompletedFiles = 1;
    bytes.CurrentBytes = image.size;
    bytes.TotalBytes = image.size;
    // The list cannot be empty here, since the step above adds an entry when the host sent none.
    ArtifactFileProgress& first = p.Files.front();
    first.status = "completed";
    first.downloadedBytes = image.size;
    first.progress = 100;
  }
  return p;
}

namespace {

// The download job as the host job loop drives it; keeps the downloader's
// last log for the step's failure.
class DownloadSteps final : public HostJobSteps {
 public:
  // Keeps references and a string view, not copies, so the arguments must outlive this object.
  DownloadSteps(const HostBridge& bridge, std::string_view userID,
                const RuntimeImageDescriptor& image, const PreparationObserver& observer)
      : bridge_(bridge), userID_(userID), image_(image), observer_(observer) {}

  HostJobStart start(const Context& ctx) override {
    Salvaged<ArtifactPrepareResponse> started = withRetries(
        ctx,
        [&] {
          return bridge_.requestArtifactPreparation(ctx, artifactPrepareRequest(image_), userID_);
        },
        Resend::Unacted, {"artifact prepare", observer_.events});
    // An answer that came with an error is taken too, because it may carry a log. This runs before
    // the error is moved out on the next line, as it tests that error.
    take(started.value, !started.error);
    return {readHostJob(started.value), std::move(started.error)};
  }

  Result<HostJobReading> poll(const Context& ctx, const std::string& jobID) override {
    Salvaged<ArtifactPrepareResponse> polled =
        bridge_.fetchArtifactPreparation(ctx, jobID, userID_);
    // A failed poll can still update the log, while the last accepted answer stays as it was.
    take(polled.value, !polled.error);
    if (polled.error) {
      return fail(*std::move(polled.error));
    }
    return readHostJob(polled.value);
  }

  Result<void> cancel(const Context& fresh, const std::string& jobID) override {
    return withoutValue(bridge_.postArtifactPreparationCancel(fresh, jobID, userID_));
  }

  Error failure() override {
    const std::string_view reason = firstNonBlank({last_.error, last_.message});
    // The host's text is passed as an argument, not as the format, so braces in it are harmless.
    // The fixed text is used when both error and message are blank.
    return errorf("{}", reason.empty() ? "主项目 Aria2 运行镜像归档下载失败" : reason);
  }

  Error missingJobID() override { return errorf("主项目未返回运行镜像下载任务 ID"); }

  const std::string& aria2Log() const { return aria2Log_; }

 private:
  // Keeps what an answer says; an accepted answer is also shown.
  void take(const ArtifactPrepareResponse& job, bool accepted) {
    // A blank log does not erase an earlier one.
    if (!trimSpace(job.aria2Log).empty()) {
      aria2Log_ = job.aria2Log;
    }
    if (!accepted) {
      return;
    }
    last_ = job;
    if (observer_.onProgress) {
      observer_.onProgress(runtimeImageProgress(image_, job));
    }
  }

  const HostBridge& bridge_;
  const std::string_view userID_;
  const RuntimeImageDescriptor& image_;
  const PreparationObserver& observer_;
  ArtifactPrepareResponse last_;  // the last accepted answer
  std::string aria2Log_;          // the last downloader log any answer carried
};

}  // namespace

RunResult<void> downloadRuntimeImage(const Context& ctx, const HostBridge& bridge,
                                     std::string_view userID, const RuntimeImageDescriptor& image,
                                     const PreparationObserver& observer,
                                     const HostJobPolicy& policy,
                                     std::optional<std::string> storedJobID) {
  // A stored job is asked about before anything else: the host may not be
  // up yet, and the job's own answer says more than the capabilities.
  if (!storedJobID) {
    if (Result<void> capable =
            withRetries(ctx, [&] { return bridge.requireAria2Downloader(ctx, userID); },
                        Resend::Transient, {"capabilities", observer.events});
        !capable) {
      return failRun(stepError(ctx, std::move(capable).error()));
    }
  }
  // Lives in this function rather than in the loop, because its log is read after the loop has
  // returned.
  DownloadSteps steps(bridge, userID, image, observer);
  Result<void> downloaded = runHostJob(ctx, steps,
                                       {.kind = HostWorkKind::Download,
                                        .serial = {},
                                        .storedJobID = std::move(storedJobID),
                                        .onLogLine = observer.onLogLine,
                                        .onHostWork = observer.onHostWork,
                                        .events = observer.events,
                                        .gate = observer.gate},
                                       policy);
  if (!downloaded) {
    RunError failed = stepError(ctx, std::move(downloaded).error());
    failed.aria2Log = steps.aria2Log();
    return failRun(std::move(failed));
  }
  return {};
}

}  // namespace nbx
