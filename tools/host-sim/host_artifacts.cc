// The artifact fetch jobs: files downloaded to the user's network drive,
// verified, and kept there for later jobs.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "host.h"

namespace nbx::sim {

// Runs downloads to a user's drive as jobs whose progress is computed, not recorded: a job is a
// plan with a start time, and its state is worked out from the clock whenever a request asks.
// Preparing checks the requested files against what the drive already holds and stores the plan;
// polling and cancelling find it again by user and job id. The handlers take mu_ and settle the
// user before they look at jobs, and the state function relies on that lock being held.
ArtifactJobState Host::artifactStateLocked(const ArtifactJob& job, Clock::time_point now) const {
  // Bytes on the drive only grow; the job's own percent starts again when it verifies.
  const JobMoment at = stalledMoment(
      {simSince(job.started, now), job.canceledAt}, job.stallPercent, [&](SimSeconds t) {
        // Progress is probed as if the job had not been canceled; the cancel moment goes to
        // stalledMoment separately.
        const ArtifactJobState state = artifactJobAt(job.plan, pace_, t, std::nullopt);
        if (state.response.status == "queued") {
          return std::int64_t{-1};  // a job stands still once it works, never in its queue
        }
        std::int64_t onDrive = 0;
        std::int64_t total = 0;
        for (std::size_t i = 0; i < job.plan.files.size(); ++i) {
          onDrive += state.fileBytes[i];
          total += job.plan.files[i].size;
        }
        // 30 of 120 bytes give 25, rounded down. A plan with no bytes counts as complete, which
        // also avoids dividing by zero.
        return total > 0 ? onDrive * 100 / total : 100;
      });
  return artifactJobAt(job.plan, pace_, at.elapsed, at.canceledAt);
}

Answer Host::prepareArtifacts(const std::string& user, std::string_view body) {
  auto request = decodeBody<ArtifactPrepareRequest>(body, "artifact preparation request");
  if (!request) {
    return request.error();
  }
  const std::string storagePath(trimSpace(request->storagePath));
  if (storagePath.empty()) {
    return errorAnswer(400, "storagePath is required");
  }
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  UserState& state = settledUserLocked(user, now);

  ArtifactJob job{.started = now};
  job.plan.jobId = nextId("prep");
  job.plan.root = fmt::format("/mnt/netdrive/{}/{}", user, storagePath);
  job.plan.verify = request->verifySha256;
  job.plan.startedUnix = unixAt(now);
  std::int64_t total = 0;
  std::int64_t present = 0;
  for (const auto& [role, files] : request->artifacts) {
    for (const ArtifactFile& file : files) {
      // The job is still a local here, so one bad file rejects the whole request and leaves no job
      // behind.
      if (trimSpace(file.name).empty() || file.size <= 0) {
        return errorAnswer(
            400, fmt::format("artifact {} needs a name and a positive size", quote(file.name)));
      }
      // loadImage builds the same key from its own request to find the archive, so the two must
      // stay alike.
      const std::string key = storagePath + "/" + file.name;
      // A partial or finished copy of the same file is resumed, not fetched again.
      std::int64_t onDrive = 0;
      if (const auto it = state.drive.find(key);
          it != state.drive.end() && asciiLower(it->second.sha256) == asciiLower(file.sha256)) {
        // Capped at the requested size, so present cannot exceed total.
        onDrive = std::min(it->second.bytes, file.size);
      }
      job.plan.files.push_back({.role = role,
                                .name = file.name,
                                .sha256 = file.sha256,
                                .size = file.size,
                                .presentBytes = onDrive});
      job.driveKeys.push_back(key);
      if (job.plan.url.empty()) {
        job.plan.url = !file.url.empty() ? file.url : (file.urls.empty() ? "" : file.urls.front());
      }
      total += file.size;
      present += onDrive;
    }
  }
  // Counts the files collected, since a role with an empty list passes the loop unnoticed.
  if (job.plan.files.empty()) {
    return errorAnswer(400, "artifacts lists no file");
  }
  if (state.driveFull && present < total) {
    // The drive fills up a little past the middle of what is missing.
    job.plan.failAtBytes = std::max(total * 62 / 100, present + (total - present) / 3);
  }
  // Counted per user and after validation, so a rejected request uses up no stall.
  if (options_.downloadStall && state.stalledDownloads < options_.downloadStall->jobs) {
    ++state.stalledDownloads;
    job.stallPercent = options_.downloadStall->percent;
  }
  // Copied first, because the emplace moves the job away.
  const std::string id = job.plan.jobId;
  const ArtifactJob& stored = state.artifactJobs.emplace(id, std::move(job)).first->second;
  return jsonAnswer(artifactStateLocked(stored, now).response, 202);
}

Answer Host::artifactJob(const std::string& user, const std::string& jobId) {
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  UserState& state = settledUserLocked(user, now);
  const auto job = state.artifactJobs.find(jobId);
  if (job == state.artifactJobs.end()) {
    return errorAnswer(404, fmt::format("artifact preparation job {} not found", jobId));
  }
  return jsonAnswer(artifactStateLocked(job->second, now).response);
}

Answer Host::cancelArtifactJob(const std::string& user, const std::string& jobId) {
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  UserState& state = settledUserLocked(user, now);
  const auto job = state.artifactJobs.find(jobId);
  if (job == state.artifactJobs.end()) {
    return errorAnswer(404, fmt::format("artifact preparation job {} not found", jobId));
  }
  // A job that has already ended keeps its outcome; cancelling it again is harmless.
  if (!artifactStateLocked(job->second, now).terminal) {
    // Simulated time since the job's start, the same scale as the elapsed time it is paired with.
    job->second.canceledAt = simSince(job->second.started, now);
    settleLocked(state, now);
  }
  return jsonAnswer(artifactStateLocked(job->second, now).response);
}

}  // namespace nbx::sim
