// The pod's container images: presence, load jobs from the network drive, and
// cleanup of what is no longer needed.
#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "host.h"

namespace nbx::sim {

namespace {

// Tells whether a pod holds a container image and loads missing ones from an archive on the user's
// drive. A load is accepted once the drive has a complete archive under the requested path and
// name, and then becomes a job kept with the pod. As with downloads, a job's state is computed
// from its plan and the clock, so polling, cancelling and the waiting synchronous request share
// one calculation. The handlers work under mu_, which the synchronous load gives up while it
// waits.
bool sameImageId(std::string_view a, std::string_view b) {
  return asciiLower(trimSpace(a)) == asciiLower(trimSpace(b));
}

}  // namespace

// Rebuilds the state from the plan and the time since the start, with any stall and cancel
// applied. It changes nothing in the job, so it can be called as often as needed while mu_ is
// held.
ImageLoadState Host::loadStateLocked(const ImageLoadJob& job, Clock::time_point now) const {
  // Bytes on the pod only grow, as the job moves on to loading.
  const JobMoment at = stalledMoment(
      {simSince(job.started, now), job.canceledAt}, job.stallPercent, [&](SimSeconds t) {
        const ImageLoadState state = imageLoadAt(job.plan, pace_, t, std::nullopt);
        if (state.response.status == "queued") {
          return std::int64_t{-1};  // a job stands still once it works, never in its queue
        }
        // 50 of 200 bytes give 25. loadImage refuses sizes of zero or less, so the fallback is a
        // guard against dividing by zero.
        return job.plan.size > 0 ? state.transferredBytes * 100 / job.plan.size : 100;
      });
  return imageLoadAt(job.plan, pace_, at.elapsed, at.canceledAt);
}

Answer Host::imageStatus(const std::string& user, const std::string& serial,
                         std::string_view body) {
  auto request = decodeBody<ImageStatusRequest>(body, "image status request");
  if (!request) {
    return request.error();
  }
  MutexLock lock(mu_);
  UserState& state = settledUserLocked(user, now_());
  auto found = podLocked(state, serial, true);
  if (!found) {
    return found.error();
  }
  const PodState& pod = **found;
  ImageStatusResponse answer{.image = request->image};
  // The id recorded on the pod wins over the one in the request. A pod with anyImage set has no
  // record to consult and echoes the requested id.
  if (const auto image = pod.images.find(request->image); image != pod.images.end()) {
    answer.imageId = image->second.imageId;
    answer.ready = true;
  } else if (pod.anyImage) {
    answer.imageId = request->imageId;
    answer.ready = true;
  } else {
    answer.reason = "image not loaded on the pod";
  }
  return jsonAnswer(answer);
}

Answer Host::loadImage(const std::string& user, const std::string& serial, std::string_view body,
                       const Context& cancel) {
  auto request = decodeBody<ImageLoadRequest>(body, "image load request");
  if (!request) {
    return request.error();
  }
  if (trimSpace(request->name).empty() || request->size <= 0) {
    return errorAnswer(400, "name and a positive size are required");
  }
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  UserState& state = settledUserLocked(user, now);
  auto found = podLocked(state, serial, true);
  if (!found) {
    return found.error();
  }
  PodState& pod = **found;

  // Nothing to do when the pod already holds the image.
  const auto loaded = pod.images.find(request->image);
  // Without a requested imageId the image name alone is enough. The same name with a different id
  // goes on to a real load. The drive is not consulted here, so a loaded image is reused even when
  // its archive is gone.
  if (pod.anyImage ||
      (loaded != pod.images.end() &&
       (request->imageId.empty() || sameImageId(loaded->second.imageId, request->imageId)))) {
    return jsonAnswer(ImageLoadResponse{.status = "succeeded",
                                        .phase = "loaded",
                                        .message = "算力舱已有相同运行镜像，跳过导入",
                                        .name = request->name,
                                        .size = request->size,
                                        .loaded = true,
                                        .reused = true,
                                        .progress = 100});
  }
  // Must match the key prepareArtifacts stores: the trimmed path, a slash and the file name.
  const std::string key = std::string(trimSpace(request->storagePath)) + "/" + request->name;
  const auto archive = state.drive.find(key);
  // A partly downloaded archive is refused like an absent one. The checksum is compared without
  // regard to case or outer spaces, and not at all when the request leaves it empty.
  if (archive == state.drive.end() || !archive->second.complete ||
      (!request->sha256.empty() && !sameImageId(archive->second.sha256, request->sha256))) {
    return errorAnswer(409, fmt::format("网盘中没有已校验的运行镜像归档 {}", key));
  }

  const std::string jobId = nextId("load");
  // Stored with the pod before any waiting, so other requests can poll or cancel the job by id
  // while a synchronous load is still open.
  ImageLoadJob& job = pod.loadJobs[jobId];
  job.plan = {.jobId = jobId,
              .image = request->image,
              .imageId = request->imageId,
              .name = request->name,
              .size = request->size};
  job.started = now;
  // The count belongs to the user, so loads on different pods draw on the same allowance.
  if (options_.loadStall && state.stalledLoads < options_.loadStall->jobs) {
    ++state.stalledLoads;
    job.stallPercent = options_.loadStall->percent;
  }
  if (request->async) {
    return jsonAnswer(loadStateLocked(job, now).response, 202);
  }
  // A synchronous load answers once the job has ended, as the host's own
  // request would; slices keep the wait responsive to shutdown.
  while (true) {
    // Read anew on each pass; with the time taken at the start the job would never seem to move
    // on.
    const Clock::time_point at = now_();
    const ImageLoadState current = loadStateLocked(job, at);
    if (current.terminal) {
      settleLocked(state, at);
      // A job that ended without loading the image becomes a 500 that carries the job's own error.
      return current.loaded ? jsonAnswer(current.response)
                            : errorAnswer(500, current.response.error);
    }
    if (cancel.done()) {
      return errorAnswer(500, "host is shutting down");  // it acted: never 503
    }
    // mu_ is released during the wait, which lets a cancel or a poll get in.
    changed_.waitFor(mu_, std::chrono::milliseconds(100));
  }
}

// Returns a pointer straight into the pod's job map, or the error answer to send. The pointer may
// be used only while the caller still holds mu_. A job is found through the pod it was started on;
// its id on another pod gives 404.
std::expected<Host::ImageLoadJob*, Answer> Host::loadJobLocked(UserState& state,
                                                               const std::string& serial,
                                                               const std::string& jobId) {
  auto found = podLocked(state, serial, true);
  if (!found) {
    return std::unexpected(found.error());
  }
  const auto job = (*found)->loadJobs.find(jobId);
  if (job == (*found)->loadJobs.end()) {
    return std::unexpected(errorAnswer(404, fmt::format("image load job {} not found", jobId)));
  }
  return &job->second;
}

Answer Host::imageLoadJob(const std::string& user, const std::string& serial,
                          const std::string& jobId) {
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  UserState& state = settledUserLocked(user, now);
  auto job = loadJobLocked(state, serial, jobId);
  if (!job) {
    return job.error();
  }
  return jsonAnswer(loadStateLocked(**job, now).response);
}

Answer Host::cancelImageLoad(const std::string& user, const std::string& serial,
                             const std::string& jobId) {
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  UserState& state = settledUserLocked(user, now);
  auto job = loadJobLocked(state, serial, jobId);
  if (!job) {
    return job.error();
  }
  // A job that has ended is left as it is, so a late cancel does not overwrite its outcome.
  if (!loadStateLocked(**job, now).terminal) {
    (*job)->canceledAt = simSince((*job)->started, now);
    settleLocked(state, now);
  }
  // Computed again after the cancel, so the answer already reflects it.
  return jsonAnswer(loadStateLocked(**job, now).response);
}

}  // namespace nbx::sim
