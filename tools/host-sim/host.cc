/*
 * Answers requests about a user's pods by working out what each job would show at the moment of
 * the call, from its stored start time and the scaled clock. The endpoints that touch a user's
 * state lock mu_, fetch that state, which is built from the configuration on first use, and then
 * look up the pod. Those that depend on finished jobs settle them first, which moves their results
 * to the drive and pod records exactly once. Service memory is derived anew from the runs on each
 * call.
 */
#include "host.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace nbx::sim {

// If the percent is elapsed / 10 and the stall is at 40, a job at 390 s shows 39 and is returned
// as it is, while one at 1000 s is held at about 400 s. The search relies on `percentAt` never
// falling.
JobMoment stalledMoment(JobMoment now, std::optional<std::int64_t> stallPercent,
                        const std::function<std::int64_t(SimSeconds)>& percentAt) {
  if (!stallPercent || percentAt(now.elapsed) < *stallPercent) {
    return now;
  }
  // Searched over a fixed span, so every answer freezes at the very same
  // moment and the job's figures do not move by a byte between polls.
  SimSeconds low = 0;
  SimSeconds high = 1e7;
  // Halves the span, keeping `high` at a moment where the percent has been reached. From 1e7 s
  // down to a millisecond takes 34 steps.
  while (high - low > 0.001) {
    const SimSeconds middle = (low + high) / 2;
    (percentAt(middle) >= *stallPercent ? high : low) = middle;
  }
  // `high` can lie up to a millisecond past the true crossing, so a poll right at the crossing
  // must not be shown a moment that is still to come.
  const SimSeconds frozen = std::min(high, now.elapsed);
  if (now.canceledAt) {
    // A cancel that came during the stall is pulled back to the frozen moment; left at 1500 s it
    // would lie ahead of an elapsed time held at 400 s. A cancel from before the stall keeps its
    // own time.
    now.canceledAt = std::min(*now.canceledAt, frozen);
  }
  return {frozen, now.canceledAt};
}

namespace {

// Services and processes the conflict flags put on every pod.
constexpr std::string_view kOldDebugService = "tavu52-brisk-origin-debug-v3";
constexpr std::string_view kOtherModelService = "image-studio";
constexpr std::string_view kOllamaPackage = "app.ollama-runner";

// Disk space of an image the configuration declares preloaded.
constexpr std::int64_t kPreloadedImageBytes = 136'913'408'000;

struct StopAnswer {
  std::vector<std::string> stopped;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("stopped", &StopAnswer::stopped, json::Emit::EmptyList)};
  }
};

// A name made only of blanks counts as missing; any other name is returned untrimmed.
std::string nameOrSerial(const PodConfig& pod) {
  return trimSpace(pod.name).empty() ? pod.serialNumber : pod.name;
}

}  // namespace

// Members are initialised in the order the class declares them, and clockAtStart_ calls now_, so
// now_ must stay declared before it.
Host::Host(SimConfig config, SimOptions options, Pace pace, NowFn now, double unixAtStart)
    : config_(std::move(config)),
      options_(std::move(options)),
      pace_(pace),
      now_(std::move(now)),
      clockAtStart_(now_()),
      unixAtStart_(unixAtStart) {}

// At speed 24, ten real seconds count as 240 simulated ones.
SimSeconds Host::simSince(Clock::time_point start, Clock::time_point now) const {
  return std::chrono::duration<double>(now - start).count() * pace_.speed;
}

// Not scaled by the speed, unlike simSince: ten real seconds after the start give unixAtStart_ +
// 10.
double Host::unixAt(Clock::time_point when) const {
  return unixAtStart_ + std::chrono::duration<double>(when - clockAtStart_).count();
}

// One counter serves all prefixes and users, so a number is not handed out twice. It is padded to
// four digits and simply grows longer from 10000 on.
std::string Host::nextId(std::string_view prefix) {
  return fmt::format("{}-{:04d}", prefix, nextId_++);
}

// The reference stays valid when other users are added, since std::map does not move its entries.
// It may be used only while mu_ is held.
Host::UserState& Host::userLocked(const std::string& user) {
  const auto found = users_.find(user);
  if (found != users_.end()) {
    return found->second;
  }
  UserState state;
  state.driveFull = options_.downloadDiskFull;
  for (const PodConfig& config : config_.podsOf(user)) {
    // Works on a copy of the configuration, because stopping processes later removes entries from
    // it and config_ must stay as loaded.
    PodState pod{.config = config, .anyImage = config.imagePreloaded};
    if (options_.replaceableConflict) {
      pod.config.services[std::string(kOldDebugService)] = {.memoryUsage = 30 * kGiB};
    }
    if (options_.protectedProcesses) {
      pod.config.ollamaPs.push_back({.pkgId = std::string(kOllamaPackage),
                                     .name = "ollama",
                                     .model = "demo-chat:32b",
                                     .memoryUsage = 21 * kGiB});
      pod.config.services[std::string(kOtherModelService)] = {.memoryUsage = 18 * kGiB};
    }
    state.pods.push_back(std::move(pod));
  }
  return users_.emplace(user, std::move(state)).first->second;
}

Host::UserState& Host::settledUserLocked(const std::string& user, Clock::time_point now) {
  UserState& state = userLocked(user);
  settleLocked(state, now);
  return state;
}

// The pointer leads into the vector in `state` and is good only under the lock. A serial that
// matches no pod gives 404; the 502 for an offline pod comes only after a match, and only if
// `requireOnline` is set.
std::expected<Host::PodState*, Answer> Host::podLocked(UserState& state, const std::string& serial,
                                                       bool requireOnline) {
  for (PodState& pod : state.pods) {
    if (pod.config.serialNumber != serial) {
      continue;
    }
    if (requireOnline && !pod.config.online) {
      return std::unexpected(
          errorAnswer(502, fmt::format("算力舱 {} 离线，无法连接代理", nameOrSerial(pod.config))));
    }
    return &pod;
  }
  return std::unexpected(errorAnswer(404, fmt::format("算力舱 {} 未绑定到当前用户", serial)));
}

void Host::settleLocked(UserState& state, Clock::time_point now) {
  for (auto& [id, job] : state.artifactJobs) {
    // A job is applied once. Applying it again would bring back images or leftover archives that a
    // cleanup has since removed, or overwrite the drive record of a later job.
    if (job.settled) {
      continue;
    }
    const ArtifactJobState at = artifactStateLocked(job, now);
    if (!at.terminal) {
      continue;
    }
    // Finished and partial files stay on the drive, so a later job resumes.
    for (std::size_t i = 0; i < job.plan.files.size(); ++i) {
      // The drive keys, the plan's files and the byte counts run in parallel, one entry per file,
      // and must have the same length. An existing record under the key is overwritten.
      DriveFile& file = state.drive[job.driveKeys[i]];
      file.sha256 = job.plan.files[i].sha256;
      file.bytes = at.fileBytes[i];
      // After a failure or a cancel every file of the job is marked incomplete, even one whose
      // bytes have all arrived.
      file.complete = at.succeeded;
    }
    job.settled = true;
  }
  for (PodState& pod : state.pods) {
    for (auto& [id, job] : pod.loadJobs) {
      if (job.settled) {
        continue;
      }
      const ImageLoadState at = loadStateLocked(job, now);
      if (!at.terminal) {
        continue;
      }
      if (at.loaded) {
        pod.images[job.plan.image] = {.imageId = job.plan.imageId, .bytes = job.plan.size};
        pod.tempArchiveBytes = 0;  // the import consumed the copy
      } else {
        // Replaces the earlier leftover instead of adding to it, so the pod holds at most one
        // partial archive.
        pod.tempArchiveBytes = at.transferredBytes;
      }
      job.settled = true;
    }
  }
}

// Services that are stopped or whose container is not yet up are left out altogether rather than
// listed with zero. A memoryShare of 0.5 reports half of kModelServiceMemory.
std::map<std::string, std::uint64_t> Host::serviceMemoryLocked(const PodState& pod,
                                                               Clock::time_point now) const {
  std::map<std::string, std::uint64_t> memory;
  for (const auto& [serviceId, run] : pod.services) {
    if (run.stoppedAt) {
      continue;  // stopped: its container is gone
    }
    const StartupState at = runStateLocked(run, now);
    if (at.containerUp) {
      memory[serviceId] = static_cast<std::uint64_t>(at.memoryShare * kModelServiceMemory);
    }
  }
  return memory;
}

// `exceptService` leaves out only a deployed run, not a configured service of the same name. With
// both conflict flags on and nothing else configured or deployed, the pod uses 21 + 30 + 18 = 69
// GiB on top of the system's memory.
std::int64_t Host::memoryUsedLocked(const PodState& pod, Clock::time_point now,
                                    std::string_view exceptService) const {
  std::int64_t used = pod.config.systemMemoryBytes;
  for (const HostOllamaProcess& process : pod.config.ollamaPs) {
    used += static_cast<std::int64_t>(process.memoryUsage);
  }
  for (const auto& [name, service] : pod.config.services) {
    used += static_cast<std::int64_t>(service.memoryUsage);
  }
  for (const auto& [serviceId, bytes] : serviceMemoryLocked(pod, now)) {
    if (serviceId != exceptService) {
      used += static_cast<std::int64_t>(bytes);
    }
  }
  return used;
}

// Offline pods are listed too, so podLocked is not used, and no job needs settling because only
// configuration fields are read.
Answer Host::devices(const std::string& user) {
  MutexLock lock(mu_);
  std::vector<HostDevice> list;
  for (const PodState& pod : userLocked(user).pods) {
    const PodConfig& c = pod.config;
    list.push_back({.serialNumber = c.serialNumber,
                    .name = c.name,
                    .model = c.model,
                    .ip = c.ip,
                    .agentPort = c.agentPort,
                    .online = c.online,
                    .lastError = c.lastError});
  }
  return {200, json::encode(list)};
}

Answer Host::processStatus(const std::string& user, const std::string& serial) {
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  auto pod = podLocked(userLocked(user), serial, true);
  if (!pod) {
    return pod.error();
  }
  HostProcessStatus status{.ollamaPs = (*pod)->config.ollamaPs,
                           .services = (*pod)->config.services};
  for (const auto& [serviceId, bytes] : serviceMemoryLocked(**pod, now)) {
    // Assignment, so a deployed run takes the place of a configured service with the same id.
    status.services[serviceId] = {.memoryUsage = bytes};
  }
  return jsonAnswer(status);
}

Answer Host::resources(const std::string& user, const std::string& serial) {
  MutexLock lock(mu_);
  // One reading serves both the memory figures and capturedAt, so the snapshot describes a single
  // moment.
  const Clock::time_point now = now_();
  auto found = podLocked(userLocked(user), serial, true);
  if (!found) {
    return found.error();
  }
  const PodState& pod = **found;
  const std::int64_t used = memoryUsedLocked(pod, now);
  // Unified memory: the accelerator's share is the same pool.
  const HostDeviceResources snapshot{
      .memoryTotalBytes = pod.config.memoryTotalBytes,
      .memoryUsedBytes = used,
      .memoryAvailableBytes = pod.config.memoryTotalBytes - used,
      .vramTotalBytes = pod.config.vramTotalBytes,
      .vramUsedBytes = used,
      .vramAvailableBytes = pod.config.vramTotalBytes - used,
      .capturedAt = static_cast<std::int64_t>(unixAt(now) * 1000),
  };
  return jsonAnswer(snapshot);
}

Answer Host::serviceResources(const std::string& user, const std::string& serial,
                              const std::string& serviceId) {
  MutexLock lock(mu_);
  // Settling comes first so that the image of a load that has just ended is found below with its
  // size.
  UserState& state = settledUserLocked(user, now_());
  auto found = podLocked(state, serial, true);
  if (!found) {
    return found.error();
  }
  const PodState& pod = **found;
  const auto run = pod.services.find(serviceId);
  if (run == pod.services.end()) {
    // A service that was not deployed gets a default usage record rather than an error. A stopped
    // one is still in the map and is counted in full.
    return jsonAnswer(HostServiceResourceUsage{});
  }
  // The image dominates the service's disk use; the rest is its runtime cache.
  std::int64_t imageBytes = 0;
  if (const auto image = pod.images.find(run->second.plan.image); image != pod.images.end()) {
    imageBytes = image->second.bytes;
  } else if (pod.anyImage) {
    imageBytes = kPreloadedImageBytes;
  }
  const std::int64_t disk = imageBytes + 3 * kGiB;
  return jsonAnswer(HostServiceResourceUsage{
      .diskUsageBytes = disk, .reclaimableBytes = disk, .estimated = true});
}

// Takes no lock: it reads only options_, which is constant after construction.
Answer Host::capabilities() const {
  return jsonAnswer(HostCapabilities{
      .protocolVersion = "1.4",
      .artifactDownloader = "aria2",
      .capabilities = {{"artifactDownload", true},
                       {"imageLoad", true},
                       {"selectiveProcessStop", options_.selectiveStop},
                       {"serviceDeploy", true}},
  });
}

Answer Host::stopProcesses(const std::string& user, const std::string& serial,
                           std::string_view body) {
  // The body is checked before the lock and the pod lookup, so a bad request is answered as such
  // even for an unknown pod.
  auto request = decodeBody<ProcessStopRequest>(body, "process stop request");
  if (!request) {
    return request.error();
  }
  // Ids are trimmed and blank ones dropped: " a " and "" leave just "a".
  std::vector<std::string> ids;
  for (const std::string& id : request->packageIds) {
    if (const std::string_view trimmed = trimSpace(id); !trimmed.empty()) {
      ids.emplace_back(trimmed);
    }
  }
  if (ids.empty()) {
    return errorAnswer(400, "packageIds is required");
  }
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  auto found = podLocked(userLocked(user), serial, true);
  if (!found) {
    return found.error();
  }
  PodState& pod = **found;
  // Exactly the listed packages stop; everything else on the pod keeps running.
  StopAnswer answer;
  for (const std::string& id : ids) {
    bool stopped = false;
    if (const auto run = pod.services.find(id);
        run != pod.services.end() && !run->second.stoppedAt) {
      // The run is marked, not erased, because its plan still tells cleanupImages that the image
      // is needed. A run that was already stopped keeps its first time and is not reported again.
      run->second.stoppedAt = simSince(run->second.started, now);
      stopped = true;
    }
    // `|=` evaluates its right side even when `stopped` is already true, so an id is removed from
    // every list that holds it. An id sent twice finds nothing the second time and is reported
    // once; an unknown id is just left out of the answer.
    stopped |= std::erase_if(pod.config.ollamaPs,
                             [&](const HostOllamaProcess& p) { return p.pkgId == id; }) > 0;
    stopped |= pod.config.services.erase(id) > 0;
    if (stopped) {
      answer.stopped.push_back(id);
    }
  }
  // Wakes the calls waiting on changed_, which can see the new stoppedAt once this lock is
  // released.
  changed_.notifyAll();
  return jsonAnswer(answer);
}

Answer Host::cleanupImages(const std::string& user, const std::string& serial) {
  MutexLock lock(mu_);
  // Settling first lets the cleanup count the image or partial archive of a load that has ended
  // since the last call.
  UserState& state = settledUserLocked(user, now_());
  auto found = podLocked(state, serial, true);
  if (!found) {
    return found.error();
  }
  PodState& pod = **found;
  ImageCleanupResponse answer;
  // The leftover archive adds to the space reclaimed but not to imagesDeleted.
  if (pod.tempArchiveBytes > 0) {
    answer.tempArchiveRemoved = true;
    answer.spaceReclaimed += pod.tempArchiveBytes;
    pod.tempArchiveBytes = 0;
  }
  // An image is still needed while a deployed service (running or stopped,
  // which may start again) uses it.
  const auto inUse = [&](const std::string& image) {
    return std::ranges::any_of(pod.services,
                               [&](const auto& entry) { return entry.second.plan.image == image; });
  };
  for (auto it = pod.images.begin(); it != pod.images.end();) {
    if (inUse(it->first)) {
      ++it;
      continue;
    }
    ++answer.imagesDeleted;
    answer.spaceReclaimed += it->second.bytes;
    // erase returns the next entry; the erased iterator must not be advanced.
    it = pod.images.erase(it);
  }
  // The preloaded image answers every reference, so any deployed service, even a stopped one, may
  // depend on it. It goes only when the pod has no services left.
  if (pod.anyImage && pod.services.empty()) {
    pod.anyImage = false;
    ++answer.imagesDeleted;
    answer.spaceReclaimed += kPreloadedImageBytes;
  }
  // The simulation keeps one notion of "disk": freeing space here also lets
  // the user's next download through.
  state.driveFull = false;
  return jsonAnswer(answer);
}

}  // namespace nbx::sim
