/*
 * Gets the runtime image onto a pod and turns the host's answers into progress figures. A
 * preparation first takes the gate's slot, then asks the pod whether it has the image, downloads
 * the archive if it does not, and last runs the host's load job. A job stored in the plan lets a
 * resumed run enter at the download or at the load instead. LoadSteps adapts the load job to
 * runHostJob, and each answer it accepts reaches the observer as a snapshot.
 * showPreparationSnapshot is the separate step that writes such a snapshot to a record.
 */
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
#include "nbx/records/stage.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

// These words are compared with the phase the host sends and also written into snapshots, so
// changing one alters both how answers are read and what is shown.
constexpr std::string_view kPhaseCompleted = "completed";
constexpr std::string_view kPhaseTransferring = "transferring";
constexpr std::string_view kPhaseLoading = "loading";

// Builds the single file entry a snapshot carries. The progress is narrowed to 32 bits without a
// check, so callers pass a percentage here, never a byte count.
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
RunResult<PreparedArtifacts> preparedFor(std::string_view userID) {
  // The user ID is checked again on each successful end, so a preparation whose image is in place
  // still fails when the ID is not a plain name.
  Result<std::string> root = networkDriveRoot(userID);
  if (!root) {
    return failRun({.error = std::move(root).error()});
  }
  return PreparedArtifacts{.Root = *std::move(root), .Ready = true};
}

}  // namespace

Result<std::string> networkDriveRoot(std::string_view userID) {
  const std::string_view id = trimSpace(userID);
  // "." and ".." need their own tests because filename() returns them unchanged, while "a/b" fails
  // as its filename is "b". The explicit length 5 keeps the characters after the embedded NUL in
  // the search set; without it the view would end at the NUL, and carriage return and newline
  // would pass.
  const bool invalid = id.empty() || id == "." || id == ".." ||
                       std::filesystem::path(id).filename() != id ||
                       id.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string_view::npos;
  if (invalid) {
    return fail(errorf("user id is invalid"));
  }
  // The ID is checked but is no part of the path, so every valid user gets the same folder.
  // Joining drops the left side when the right one is absolute, so the mount prefix survives only
  // while kModelStoragePath is relative.
  return (std::filesystem::path(kNetworkDriveMount) / kModelStoragePath).string();
}

Result<bool> preflightRuntimeImage(const Context& ctx, const HostBridge& bridge,
                                   std::string_view serial, std::string_view userID,
                                   const RuntimeImageDescriptor& image, const StepEvents* events) {
  Result<std::optional<ImageStatusResponse>> status = withRetries(
      ctx,
      [&] {
        return bridge.fetchImageStatus(
            ctx, serial, {.image = runtimeImageReference(), .imageId = image.imageId}, userID);
      },
      Resend::Transient, {"image status", events});
  if (!status) {
    // A fired token must not be reported as a missing image: on false the caller goes on to a
    // download, which makes no sense for a run that has ended.
    if (std::optional<Error> reason = ctx.err()) {
      return fail(*std::move(reason));
    }
    return false;  // still failing: the image cannot be confirmed
  }
  // An answer without a status counts as not ready, which sends the caller down the download path
  // rather than failing the run.
  if (!*status || !(*status)->ready) {
    return false;
  }
  const std::string_view wanted = trimSpace(image.imageId);
  return wanted.empty() || asciiLower(wanted) == asciiLower(trimSpace((*status)->imageId));
}

ArtifactProgress imageLoadProgress(const RuntimeImageDescriptor& image,
                                   const ImageLoadResponse& response) {
  // The phase is settled in order: the host's phase, its status when the phase is blank, then two
  // rewrites. A blank phase with the queued status thus shows as "transferring", and a loaded or
  // reused image shows as "completed" whatever phase came with it.
  std::string phase(trimSpace(response.phase));
  if (phase.empty()) {
    phase = trimSpace(response.status);
  }
  if (phase == kPhaseCompleted || response.loaded || response.reused) {
    phase = kPhaseCompleted;
  } else if (phase == kJobQueued) {
    phase = kPhaseTransferring;
  }
  const TransferFigures& reported = response.transfer;
  // Before the host knows the size it may report a total below 1; the description's size then
  // stands in, so that percentages can still be worked out.
  const std::int64_t total = reported.TotalBytes < 1 ? image.size : reported.TotalBytes;
  std::int64_t current = reported.CurrentBytes;
  // With no byte count but a percentage, the bytes are derived from the total: 25 percent of 2000
  // gives about 500. A byte count of 1 or more from the host is left as it is.
  if (current < 1 && response.progress > 0 && total > 0) {
    current = percentOf(total, response.progress);
  }
  // The phase plays no part here: a "completed" phase without loaded, reused or the succeeded
  // status leaves the file uncounted and ImageLoaded false.
  const bool done = response.loaded || response.reused || response.status == kJobSucceeded;
  std::int64_t progress = done ? 100 : std::clamp<std::int64_t>(response.progress, 0, 100);
  // During a transfer the bytes outrank the host's own percentage, so 512 of 2048 shows as 25 even
  // if the host says 40. With an unknown total or a negative count the clamped host figure stays.
  if (!done && phase == kPhaseTransferring && total > 0 && current >= 0) {
    progress = bytePercent(current, total);
  }
  const bool loading = phase == kPhaseLoading;
  // Bytes describe the transfer alone, so they are cleared once the image is loading or done. This
  // must come after the percentage above, which is computed from them.
  if (loading || done) {
    current = 0;
  }
  // Only the overall transfer figures lose their total; the file entry below is still given the
  // full one, so the image's size stays visible while it loads.
  const std::int64_t reportedTotal = loading || done ? 0 : total;
  return {.TotalFiles = 1,
          .CompletedFiles = done ? 1 : 0,
          .CurrentFile = image.name,
          .CurrentFileIndex = 1,
          .Progress = progress,
          .Phase = phase,
          .Transfer = {.CurrentBytes = current,
                       .TotalBytes = reportedTotal,
                       .SpeedBytesPerSecond = reported.SpeedBytesPerSecond,
                       .ETASeconds = reported.ETASeconds,
                       .Estimated = reported.Estimated || loading},
          .Message = response.message,
          .Files = {imageFile(image, phase, current, total, progress)},
          .ImageLoaded = done};
}

// Byte figures stay zero because nothing was moved in this run, yet the file counts as completed
// at 100 percent.
ArtifactProgress reusedImageProgress(const RuntimeImageDescriptor& image) {
  const PhaseTextInfo& reused = phaseText(PhaseText::ImageReused);
  return {.TotalFiles = 1,
          .CompletedFiles = 1,
          .CurrentFile = image.name,
          .CurrentFileIndex = 1,
          .Progress = 100,
          .Phase = std::string(reused.stage),
          .Message = std::string(reused.message),
          .Files = {imageFile(image, kPhaseCompleted, 0, 0, 100)},
          .ImageLoaded = true};
}

// Shows zero bytes of the description's size, so the transfer has a total before the host's first
// answer to the load request.
ArtifactProgress transferStartProgress(const RuntimeImageDescriptor& image) {
  const PhaseTextInfo& start = phaseText(PhaseText::TransferStart);
  return {.TotalFiles = 1,
          .CompletedFiles = 0,
          .CurrentFile = image.name,
          .CurrentFileIndex = 1,
          .Progress = 0,
          .Phase = std::string(start.stage),
          .Transfer = {.TotalBytes = image.size},
          .Message = std::string(start.message),
          .Files = {imageFile(image, kPhaseTransferring, 0, image.size, 0)},
          .ImageLoaded = false};
}

namespace {

// The image load job as the host job loop drives it.
class LoadSteps final : public HostJobSteps {
 public:
  // Keeps references and views, not copies: the bridge, IDs, image and observer must outlive this
  // object. It is used as a local of the preparation, whose arguments do.
  LoadSteps(const HostBridge& bridge, std::string_view serial, std::string_view userID,
            const RuntimeImageDescriptor& image, const PreparationObserver& observer)
      : bridge_(bridge), serial_(serial), userID_(userID), image_(image), observer_(observer) {}

  // The reading is returned beside an error too, so the job loop still gets whatever could be read
  // from a failed start. Only an answer without an error updates last_ and reaches the observer.
  HostJobStart start(const Context& ctx) override {
    Salvaged<ImageLoadResponse> started = withRetries(
        ctx,
        [&] {
          return bridge_.requestImageLoad(ctx, serial_,
                                          {.storagePath = std::string(kModelStoragePath),
                                           .image = runtimeImageReference(),
                                           .imageId = image_.imageId,
                                           .name = image_.name,
                                           .size = image_.size,
                                           .sha256 = image_.sha256,
                                           .async = true},
                                          userID_);
        },
        Resend::Unacted, {"image load", observer_.events});
    if (!started.error) {
      take(started.value);
    }
    return {reading(started.value), std::move(started.error)};
  }

  // Sends one request with no retry of its own. A failed poll leaves last_ untouched, so failure()
  // still speaks from the last good answer.
  Result<HostJobReading> poll(const Context& ctx, const std::string& jobID) override {
    Result<ImageLoadResponse> polled = bridge_.fetchImageLoad(ctx, serial_, jobID, userID_);
    if (!polled) {
      return fail(std::move(polled).error());
    }
    take(*polled);
    return reading(*polled);
  }

  // Uses the token handed in for the cancel, not the run's. The answer's contents are dropped, so
  // a cancel publishes no snapshot and does not replace last_.
  Result<void> cancel(const Context& fresh, const std::string& jobID) override {
    return withoutValue(bridge_.postImageLoadCancel(fresh, serial_, jobID, userID_));
  }

  // Prefers the host's error, then its message, from the last accepted answer, and falls back to a
  // fixed text when both are blank. The reason views last_, which stays unchanged while the text
  // is formatted.
  Error failure() override {
    const std::string_view reason = firstNonBlank({last_.error, last_.message});
    return errorf("{}", reason.empty() ? "算力舱镜像导入失败" : reason);
  }

  Error missingJobID() override { return errorf("主项目未确认运行镜像已导入算力舱"); }

 private:
  // Stores the answer before the observer runs, and does so even when no observer is set, because
  // failure() depends on it.
  void take(const ImageLoadResponse& job) {
    last_ = job;
    if (observer_.onProgress) {
      observer_.onProgress(imageLoadProgress(image_, job));
    }
  }

  // A load the host reports loaded, or an image it already had, is done
  // whatever its status word says.
  static HostJobReading reading(const ImageLoadResponse& job) {
    HostJobReading out = readHostJob(job);
    if (job.loaded || job.reused) {
      out.state = HostJobState::Succeeded;
    }
    return out;
  }

  const HostBridge& bridge_;
  const std::string_view serial_;
  const std::string_view userID_;
  const RuntimeImageDescriptor& image_;
  const PreparationObserver& observer_;
  ImageLoadResponse last_;  // the last accepted answer
};

// The stored job of `kind`, when the plan resumes one.
std::optional<std::string> storedJob(const PreparationPlan& plan, HostWorkKind kind) {
  if (!plan.resumed || plan.resumed->kind != kind) {
    return std::nullopt;
  }
  return plan.resumed->jobId;
}

}  // namespace

RunResult<PreparedArtifacts> prepareRuntimeImageWithProgress(
    const Context& ctx, const HostBridge& bridge, std::string_view serial, std::string_view userID,
    const PreparationObserver& observer, const RuntimeImageDescriptor& image,
    const PreparationPlan& plan) {
  const auto failWith = [&](Error error) { return failRun(stepError(ctx, std::move(error))); };
  const auto report = [&](const ArtifactProgress& snapshot) {
    if (observer.onProgress) {
      observer.onProgress(snapshot);
    }
  };
  // Checked before the first host call, so a bad description starts no work.
  if (Result<void> valid = validateRuntimeImageDescriptor(image); !valid) {
    return failWith(std::move(valid).error());
  }
  // A stored job says how far the preparation got: a stored load means the
  // download is done, and either means the pod lacked the image.
  std::optional<std::string> storedLoad = storedJob(plan, HostWorkKind::ImageLoad);
  std::optional<std::string> storedDownload = storedJob(plan, HostWorkKind::Download);
  // With no stored job the pod is asked first. With a stored download, that job is handed to the
  // download step and the load follows; with a stored load, both preflight and download are
  // skipped.
  if (!storedLoad && !storedDownload) {
    Result<bool> loaded =
        preflightRuntimeImage(ctx, bridge, serial, userID, image, observer.events);
    if (!loaded) {
      return failWith(std::move(loaded).error());
    }
    if (*loaded) {
      report(reusedImageProgress(image));
      return preparedFor(userID);
    }
  }
  if (!storedLoad) {
    if (auto downloaded = downloadRuntimeImage(ctx, bridge, userID, image, observer, plan.jobs,
                                               std::move(storedDownload));
        !downloaded) {
      // The download already returns a run error, so it is passed on as it is instead of going
      // through failWith.
      return std::unexpected(std::move(downloaded).error());
    }
    report(transferStartProgress(image));
  }
  LoadSteps steps(bridge, serial, userID, image, observer);
  // An empty storedJobID makes this a new load; a stored one is asked about first. The ID is moved
  // out here, so storedLoad must not be tested after this call.
  if (Result<void> loaded = runHostJob(ctx, steps,
                                       {.kind = HostWorkKind::ImageLoad,
                                        .serial = std::string(serial),
                                        .storedJobID = std::move(storedLoad),
                                        .onLogLine = observer.onLogLine,
                                        .onHostWork = observer.onHostWork,
                                        .events = observer.events,
                                        .gate = observer.gate},
                                       plan.jobs);
      !loaded) {
    return failWith(std::move(loaded).error());
  }
  return preparedFor(userID);
}

RunResult<PreparedArtifacts> prepareArtifactsWithFileProgress(
    const Context& ctx, const HostBridge& bridge, BinarySemaphore& gate, std::string_view serial,
    std::string_view userID, const PreparationObserver& observer, const PreparationPlan& plan,
    std::optional<SemaphoreSlot> admitted) {
  // A caller that already holds the slot passes it in and must not wait again, since the gate
  // admits one preparation. The slot lives in the by-value parameter, so it is held until the
  // whole preparation has returned, on failure as well.
  if (!admitted) {
    Result<SemaphoreSlot> slot = gate.acquire(ctx);
    if (!slot) {
      return failRun(stepError(ctx, std::move(slot).error()));
    }
    admitted.emplace(*std::move(slot));
  }
  return prepareRuntimeImageWithProgress(ctx, bridge, serial, userID, observer,
                                         runtimeImageDescriptor(), plan);
}

bool showPreparationSnapshot(RecordStore& state, const std::string& id,
                             const RuntimeImageDescriptor& image,
                             const ArtifactProgress& snapshot) {
  // Normalized first, because the stage text, the overall figure, the stage percentage and the
  // stored snapshot must all come from the same values.
  const ArtifactProgress progress = normalizeArtifactProgressForDeployment(image, snapshot);
  StageMessage shown = deploymentProgressStageMessage(progress);
  const StageProgress stage{.stage = std::move(shown.stage),
                            .message = std::move(shown.message),
                            .progress = deploymentAggregateProgress(progress),
                            .phaseProgress = phaseProgressPercent(progress)};
  return state.updateRecord(id, showPreparation(stage, progress));
}

}  // namespace nbx
