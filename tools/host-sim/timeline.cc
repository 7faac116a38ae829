/*
 * Works out what a fetch, an image load or a service start looks like at a given moment, from its
 * plan and the simulated seconds passed. The three public functions share one scheme: turn rates
 * and durations into the end time of each phase, decide whether a cancel, a failure or the natural
 * end comes first, freeze the clock there, and derive bytes, percents and messages from that
 * clock. startupAt hands over to afterStart once the start has succeeded, and lifeAt then places
 * the moment within the plan's fault. Simulated seconds become real ones only in time stamps, ETAs
 * and shown speeds.
 */
#include "timeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <span>

namespace nbx::sim {

namespace {

// Whole percent, cut and not rounded: 999 of 1000 gives 99, so 100 appears only once `part`
// reaches `whole`. An empty total gives 0, which also avoids the division by zero. `part * 100`
// has to fit 64 bits, which holds up to about 92 PB.
std::int64_t percentOf(std::int64_t part, std::int64_t whole) {
  if (whole <= 0) {
    return 0;
  }
  return std::clamp<std::int64_t>(part * 100 / whole, 0, 100);
}

// Real seconds left for `bytes` at `bytesPerSecond` of simulated time, rounded up.
std::int64_t etaSeconds(double bytes, double bytesPerSecond, const Pace& pace) {
  if (bytes <= 0 || bytesPerSecond <= 0) {
    return 0;
  }
  // The quotient is simulated seconds and realSeconds divides it by the speed. With 1e9 bytes left
  // at 100e6 per second that is 10 simulated seconds, 0.42 real ones at speed 24, shown as 1.
  // Rounding up keeps the ETA above 0 while bytes remain.
  return static_cast<std::int64_t>(std::ceil(pace.realSeconds(bytes / bytesPerSecond)));
}

// The rate a watcher sees: simulated bytes per real second.
std::int64_t observedRate(double bytesPerSecond, const Pace& pace) {
  // A download of 100e6 bytes per simulated second shows as 2.4e9 at speed 24, which agrees with
  // the shortened ETA from etaSeconds.
  return static_cast<std::int64_t>(bytesPerSecond * pace.speed);
}

// "05/14 10:23:30", the downloader's console time stamps, in UTC.
std::string logStamp(double unixSeconds) {
  const std::time_t when = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%m/%d %H:%M:%S", &utc);
  return text;
}

// The tail of the downloader's log when the network drive ran full.
std::string diskFullLog(const ArtifactJobPlan& plan, const JobFile& file, double failedUnix,
                        double startedUnix) {
  // Hashing the job id gives the same gid on each poll within a run, so the log does not change
  // between polls. The padding to 16 digits also guarantees that substr(0, 6) below finds its six
  // characters.
  const std::string gid = fmt::format("{:016x}", std::hash<std::string>{}(plan.jobId));
  const std::string path = fmt::format("{}/{}", plan.root, file.name);
  return fmt::format(
      "{start} [NOTICE] Downloading 1 item(s)\n"
      "{start} [NOTICE] Allocating disk space. Use --file-allocation=none to disable it.\n"
      "{fail} [ERROR] CUID#7 - Download aborted. URI={url}\n"
      "Exception: [AbstractDiskWriter.cc:557] errNum=28 errorCode=9 Failed to write into the "
      "segment file. cause: No space left on device\n"
      "{fail} [NOTICE] Download GID#{gid} not complete: {path}\n"
      "\n"
      "Download Results:\n"
      "gid   |stat|avg speed  |path/URI\n"
      "======+====+===========+=======================================================\n"
      "{short}|ERR |   95MiB/s|{path}\n"
      "\n"
      "Status Legend:\n"
      "(ERR):error occurred.",
      fmt::arg("start", logStamp(startedUnix)), fmt::arg("fail", logStamp(failedUnix)),
      fmt::arg("url", plan.url), fmt::arg("gid", gid), fmt::arg("short", gid.substr(0, 6)),
      fmt::arg("path", path));
}

}  // namespace

// ---- Artifact fetch ----

ArtifactJobState artifactJobAt(const ArtifactJobPlan& plan, const Pace& pace, SimSeconds elapsed,
                               std::optional<SimSeconds> canceledAt) {
  std::int64_t total = 0;
  std::int64_t present = 0;
  for (const JobFile& file : plan.files) {
    total += file.size;
    present += file.presentBytes;
  }
  // Relies on presentBytes being at most size for each file; otherwise the missing count and the
  // phase ends below would come out too small.
  const std::int64_t missing = total - present;
  // With 10e9 bytes in total, 4e9 of them present, and the default pace, the download runs from 2
  // to 62 seconds and verification until 72. Verification reads the whole total, present bytes
  // included. Without it verifyEnd equals downloadEnd, so the verifying phase has no length.
  const SimSeconds downloadStart = pace.queuedSeconds;
  const SimSeconds downloadEnd = downloadStart + missing / pace.downloadBytesPerSecond;
  const SimSeconds verifyEnd =
      downloadEnd + (plan.verify ? total / pace.verifyBytesPerSecond : 0.0);

  // The drive runs full only if the download has to write past the limit.
  std::optional<SimSeconds> failTime;
  if (plan.failAtBytes && *plan.failAtBytes < total) {
    // The limit counts present bytes too, so only the gap between them and the limit takes time:
    // with 4e9 present and a limit of 7e9 the drive is full 30 seconds into the download. The max
    // keeps the failure from falling before downloadStart.
    failTime = downloadStart +
               std::max<std::int64_t>(*plan.failAtBytes - present, 0) / pace.downloadBytesPerSecond;
  }
  // A cancel counts only if it comes strictly before the job's own end; at the same moment or
  // later the outcome stands. The test on `elapsed` lets a moment before the cancel still report
  // the running job.
  const SimSeconds naturalEnd = failTime.value_or(verifyEnd);
  const bool canceled = canceledAt && *canceledAt < naturalEnd && elapsed >= *canceledAt;
  // Cancel and failure exclude each other here, and the code below relies on that when it picks
  // statuses. Both pin `at`, so later polls get the same byte counts and stamps however much time
  // has passed.
  const bool failed = !canceled && failTime && elapsed >= *failTime;
  SimSeconds at = elapsed;
  if (canceled) {
    at = *canceledAt;
  } else if (failed) {
    at = *failTime;
  }

  // Bytes on the drive: the download fills the files one after the other.
  std::int64_t budget = static_cast<std::int64_t>(
      std::clamp((at - downloadStart) * pace.downloadBytesPerSecond, 0.0, double(missing)));
  if (failed) {
    // Takes the count from the integers again, because going through seconds and back in floating
    // point could lose a byte.
    budget = std::max<std::int64_t>(*plan.failAtBytes - present, 0);
  }
  ArtifactJobState state;
  std::int64_t onDrive = 0;
  for (const JobFile& file : plan.files) {
    // For files of 3 and 5 GB with 1 GB of the first present, a budget of 4 GB gives 2 GB to the
    // first and the remaining 2 GB to the second. fileBytes gets one entry per file in plan order,
    // and the loop below depends on that when it reads it by index.
    const std::int64_t take = std::min(file.size - file.presentBytes, budget);
    budget -= take;
    state.fileBytes.push_back(file.presentBytes + take);
    onDrive += state.fileBytes.back();
  }
  const bool verifying = !canceled && !failed && at >= downloadEnd && at < verifyEnd;
  const bool succeeded = !canceled && !failed && at >= verifyEnd;
  // Stays 0 for a canceled or failed job, even when the cancel came during verification. Fully
  // downloaded files then read "downloaded" and not "completed", unless the plan skips
  // verification.
  const std::int64_t verified =
      verifying ? static_cast<std::int64_t>((at - downloadEnd) * pace.verifyBytesPerSecond)
                : (succeeded ? total : 0);

  ArtifactPrepareResponse& r = state.response;
  r.jobId = plan.jobId;
  r.root = plan.root;
  r.totalFiles = static_cast<std::int64_t>(plan.files.size());
  r.transfer.TotalBytes = total;

  // Per-file entries; `current` is the file the job works on (or stopped at).
  std::optional<std::size_t> current;
  std::int64_t verifiedLeft = verified;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const JobFile& file = plan.files[i];
    const std::int64_t bytes = state.fileBytes[i];
    ArtifactFileProgress entry{.role = file.role,
                               .name = file.name,
                               .downloadedBytes = bytes,
                               .totalBytes = file.size,
                               .progress = static_cast<std::int32_t>(percentOf(bytes, file.size))};
    // Verified bytes are dealt out in file order, as the download budget was. With 4 GB verified
    // over files of 3 and 5 GB, the first is "completed" and the second, at 1 of 5, is
    // "verifying".
    const std::int64_t verifiedHere = std::min(verifiedLeft, file.size);
    verifiedLeft -= verifiedHere;
    // The order of the tests matters: a short file is judged by the download before verification
    // is considered. Only the first short file becomes `current`; those after it wait as "queued",
    // also when the job was canceled or failed.
    if (bytes < file.size) {
      if (!current) {
        current = i;
        entry.status = canceled             ? "canceled"
                       : failed             ? "failed"
                       : at < downloadStart ? "queued"
                                            : "downloading";
      } else {
        entry.status = "queued";
      }
    } else if (!plan.verify || succeeded || verifiedHere == file.size) {
      entry.status = "completed";
      ++r.completedFiles;
    } else if (verifying && !current) {
      current = i;
      entry.status = "verifying";
    } else {
      entry.status = "downloaded";
    }
    r.files.push_back(std::move(entry));
  }
  if (current && !succeeded) {
    r.currentFile = plan.files[*current].name;
    // The index shown is 1-based, so that "2/3" in the message means the second file.
    r.currentFileIndex = static_cast<std::int64_t>(*current) + 1;
  }

  // Canceled and failed come first because the branches after them look only at the clock, which
  // is frozen for those two. The final else is success, reached right at downloadEnd when the plan
  // skips verification.
  if (canceled) {
    r.status = "canceled";
    r.phase = "canceled";
    r.transfer.CurrentBytes = onDrive;
    r.progress = percentOf(onDrive, total);
    r.message = "下载已取消，已下载的部分保留在网盘";
    r.error = "artifact preparation canceled";
    state.terminal = true;
  } else if (failed) {
    r.status = "failed";
    r.phase = "failed";
    r.transfer.CurrentBytes = onDrive;
    r.progress = percentOf(onDrive, total);
    r.message = "运行镜像归档下载失败";
    r.error = "网盘空间不足，下载中止: No space left on device (aria2 errorCode=9)";
    const JobFile& file = plan.files[current.value_or(0)];
    // `at` equals failTime here, so the error lines carry the moment the drive ran full and not
    // the moment of the poll.
    r.aria2Log = diskFullLog(plan, file, plan.startedUnix + pace.realSeconds(at), plan.startedUnix);
    state.terminal = true;
  } else if (at < downloadStart) {
    r.status = "queued";
    r.phase = "queued";
    r.transfer.CurrentBytes = onDrive;
    r.progress = percentOf(onDrive, total);
    r.message = "排队等待 Aria2 下载";
  } else if (at < downloadEnd) {
    r.status = "running";
    r.phase = "downloading";
    r.transfer.CurrentBytes = onDrive;
    r.progress = percentOf(onDrive, total);
    r.transfer.SpeedBytesPerSecond = observedRate(pace.downloadBytesPerSecond, pace);
    // Covers the download alone; the time for verification is not included.
    r.transfer.ETASeconds = etaSeconds(double(total - onDrive), pace.downloadBytesPerSecond, pace);
    r.message =
        fmt::format("Aria2 正在下载 {}（{}/{}）", r.currentFile, r.currentFileIndex, r.totalFiles);
  } else if (verifying) {
    r.status = "running";
    r.phase = "verifying";
    // The byte count starts again from 0 for this phase, so the progress drops from near 100 back
    // to 0 when verification begins.
    r.transfer.CurrentBytes = verified;
    r.progress = percentOf(verified, total);
    r.transfer.SpeedBytesPerSecond = observedRate(pace.verifyBytesPerSecond, pace);
    r.transfer.ETASeconds = etaSeconds(double(total - verified), pace.verifyBytesPerSecond, pace);
    r.message = fmt::format("正在校验 {} 的 SHA-256", r.currentFile);
  } else {
    r.status = "succeeded";
    r.phase = "completed";
    r.transfer.CurrentBytes = total;
    r.progress = 100;
    r.message = missing == 0 ? "网盘中已有运行镜像归档，校验通过" : "运行镜像归档已下载并校验";
    state.terminal = true;
    state.succeeded = true;
  }
  return state;
}

// ---- Image load ----

ImageLoadState imageLoadAt(const ImageLoadPlan& plan, const Pace& pace, SimSeconds elapsed,
                           std::optional<SimSeconds> canceledAt) {
  const SimSeconds transferStart = pace.queuedSeconds;
  // An archive of 2.8e9 bytes at the default pace is transferred from 2 to 12 seconds and loaded
  // until 19. A size of 0 makes all three moments equal, and the job goes from "queued" straight
  // to "loaded".
  const SimSeconds transferEnd = transferStart + plan.size / pace.transferBytesPerSecond;
  const SimSeconds loadEnd = transferEnd + plan.size / pace.loadBytesPerSecond;
  const bool canceled = canceledAt && *canceledAt < loadEnd && elapsed >= *canceledAt;
  // Freezing the clock at the cancel also freezes transferredBytes. A cancel during the import
  // reports the whole archive as transferred, because the copy was already done.
  const SimSeconds at = canceled ? *canceledAt : elapsed;

  ImageLoadState state;
  state.transferredBytes = static_cast<std::int64_t>(
      std::clamp((at - transferStart) * pace.transferBytesPerSecond, 0.0, double(plan.size)));
  ImageLoadResponse& r = state.response;
  r.jobId = plan.jobId;
  r.name = plan.name;
  r.size = plan.size;
  r.transfer.TotalBytes = plan.size;
  if (canceled) {
    r.status = "canceled";
    r.phase = "canceled";
    r.transfer.CurrentBytes = state.transferredBytes;
    r.progress = percentOf(state.transferredBytes, plan.size);
    r.message = "镜像导入已取消";
    r.error = "image load canceled";
    state.terminal = true;
  } else if (at < transferStart) {
    r.status = "queued";
    r.phase = "queued";
    r.message = "等待从网盘传输运行镜像";
  } else if (at < transferEnd) {
    r.status = "running";
    r.phase = "transferring";
    r.transfer.CurrentBytes = state.transferredBytes;
    r.progress = percentOf(state.transferredBytes, plan.size);
    r.transfer.SpeedBytesPerSecond = observedRate(pace.transferBytesPerSecond, pace);
    // Unlike the download's ETA this one includes the phase that follows. Each part is rounded up
    // on its own, so the sum can be more than a second above the real time left.
    r.transfer.ETASeconds =
        etaSeconds(double(plan.size - state.transferredBytes), pace.transferBytesPerSecond, pace) +
        etaSeconds(double(plan.size), pace.loadBytesPerSecond, pace);
    r.message = fmt::format("网盘 → 算力舱：传输 {}", plan.name);
  } else if (at < loadEnd) {
    // The container runtime reports no byte counts while it imports, so the
    // figures are a time-based estimate.
    const double share = (at - transferEnd) / (loadEnd - transferEnd);
    r.status = "running";
    r.phase = "loading";
    r.transfer.Estimated = true;
    r.transfer.CurrentBytes = static_cast<std::int64_t>(share * plan.size);
    // Capped at 99 so that rounding cannot show 100 before the status is "succeeded".
    r.progress = std::clamp<std::int64_t>(static_cast<std::int64_t>(share * 100), 0, 99);
    r.transfer.ETASeconds =
        etaSeconds(double(plan.size) * (1 - share), pace.loadBytesPerSecond, pace);
    r.message = "算力舱正在导入运行镜像（解压镜像层）";
  } else {
    r.status = "succeeded";
    r.phase = "loaded";
    r.loaded = true;
    r.transfer.CurrentBytes = plan.size;
    r.progress = 100;
    r.message = "运行镜像已导入算力舱";
    state.terminal = true;
    state.loaded = true;
  }
  return state;
}

// ---- Service startup ----

namespace {

// The names do double duty: they go out as the status's stage, and memoryShareIn, apiIn and
// describeStage compare against them. Renaming one means changing those too, or it falls into
// their default branches.
struct Stage {
  const char* name;
  SimSeconds seconds;
};

// The startup stages of a deploy, in order.
std::array<Stage, 6> startupStages(const Pace& pace) {
  // The order is relied on elsewhere: startupAt adds up the first durations to find where the
  // weights and the KV cache begin, and afterStart drops the first entry for a restart. The
  // default pace adds up to 790 seconds.
  return {{{"pulling", pace.pullingSeconds},
           {"starting", pace.startingSeconds},
           {"loading_weights", pace.loadingWeightsSeconds},
           {"initializing_kv", pace.initializingKvSeconds},
           {"compiling_kernels", pace.compilingKernelsSeconds},
           {"health_check", pace.healthCheckSeconds}}};
}

SimSeconds totalOf(std::span<const Stage> stages) {
  SimSeconds total = 0;
  for (const Stage& stage : stages) {
    total += stage.seconds;
  }
  return total;
}

struct StagePoint {
  std::size_t index = 0;
  std::int64_t percent = 0;  // 0..99 within the stage
};

// Where `at` seconds into `stages` falls; past their end it stays in the last.
StagePoint stageAt(std::span<const Stage> stages, SimSeconds at) {
  std::size_t index = 0;
  SimSeconds stageStart = 0;
  // Walks forward while `at` lies at or past the end of the current stage, so a boundary belongs
  // to the later stage. With the default pace, 115 seconds passes "pulling" (ends at 10) and
  // "starting" (ends at 40) and lands 75 of 150 seconds into "loading_weights", 50 percent.
  while (index + 1 < stages.size() && at >= stageStart + stages[index].seconds) {
    stageStart += stages[index].seconds;
    ++index;
  }
  return {.index = index,
          .percent = std::clamp<std::int64_t>(
              static_cast<std::int64_t>((at - stageStart) / stages[index].seconds * 100), 0, 99)};
}

// The share of kModelServiceMemory the container holds in `stage`: 5% once
// it runs, 5% -> 85% while the weights load, -> 100% with the KV cache.
double memoryShareIn(std::string_view stage, std::int64_t percent) {
  if (stage == "pulling") {
    return 0;
  }
  if (stage == "starting") {
    return 0.05;
  }
  if (stage == "loading_weights") {
    // Half way through the weights this gives 0.45, and half way through the KV cache 0.925.
    // startupAt inverts these two lines to find when memory runs out, so the constants have to
    // change in both places.
    return 0.05 + 0.8 * percent / 100.0;
  }
  if (stage == "initializing_kv") {
    return 0.85 + 0.15 * percent / 100.0;
  }
  return 1;
}

// The model's port in `stage` of a start: it listens from the health check on.
ModelApi apiIn(std::string_view stage) {
  return stage == "health_check" ? ModelApi::WarmingUp : ModelApi::Closed;
}

// The text a stage shows: the host's message and the container's latest log
// line, which moves with the stage's percent.
void describeStage(std::string_view stage, std::int64_t percent, const StartupPlan& plan,
                   HostServiceDeployStatus& s) {
  if (stage == "pulling") {
    // No state or health is set here, as there is no container yet during the pull. The later
    // stages set both.
    s.message = "检查运行镜像";
    s.currentImage = plan.image;
    s.currentLayer = plan.imagePresent ? "sha256:9a4e2c6b8d0f: Already exists" : "Pulling fs layer";
  } else if (stage == "starting") {
    s.message = "启动模型服务容器";
    s.state = "running";
    s.health = "starting";
    s.currentLayer = "INFO: Started server process [1]";
  } else if (stage == "loading_weights") {
    s.message = "加载模型权重";
    s.state = "running";
    s.health = "starting";
    // The counter is derived from the percent: 50 gives 31 of 62 shards. As stageAt stops at 99,
    // the last count shown is 61; the KV and graph counters below stop short in the same way.
    s.currentLayer = fmt::format("Loading safetensors checkpoint shards: {}% Completed | {}/62",
                                 percent, percent * 62 / 100);
  } else if (stage == "initializing_kv") {
    s.message = "初始化 KV Cache";
    s.state = "running";
    s.health = "starting";
    s.currentLayer = fmt::format("Allocating KV cache blocks: {}/30720", percent * 30720 / 100);
  } else if (stage == "compiling_kernels") {
    s.message = "编译 CUDA 内核";
    s.state = "running";
    s.health = "starting";
    s.currentLayer = fmt::format("Capturing CUDA graph shapes: {}/67", percent * 67 / 100);
  } else {
    s.message = "等待模型服务健康检查";
    s.state = "running";
    s.health = "starting";
    s.currentLayer = "GET /v1/models -> 503 Service Unavailable";
  }
}

// The model service after its start succeeded, `since` simulated seconds
// after it first became healthy.
struct Life {
  enum class Phase { Healthy, Hung, Restarting, Reloading };
  Phase phase = Phase::Healthy;
  SimSeconds began = 0;  // the phase's first moment, in the same seconds as `since`
  std::int64_t strikes = 0;
};

// `reloadSeconds`: how long a restarted container takes to become healthy.
Life lifeAt(const std::optional<ServiceFault>& fault, const Pace& pace, SimSeconds reloadSeconds,
            SimSeconds since) {
  if (!fault || fault->times <= 0) {
    return {};
  }
  switch (fault->kind) {
    case ServiceFaultKind::Hang:
      if (since >= fault->after) {
        return {.phase = Life::Phase::Hung, .began = fault->after, .strikes = 1};
      }
      return {};
    case ServiceFaultKind::Crash: {
      // Each crash opens the same cycle: healthy, exited and waiting for the
      // restart, loading again. The cycles behind are counted, not stepped
      // through, so a crash loop of any length costs the same.
      const SimSeconds cycle = fault->after + pace.restartingSeconds + reloadSeconds;
      // A cycle of no length cannot be divided by, so all its crashes count as already over.
      const double behind = cycle > 0 ? std::floor(since / cycle) : double(fault->times);
      if (behind >= double(fault->times)) {
        return {.began = double(fault->times) * cycle, .strikes = fault->times};
      }
      const auto crashes = static_cast<std::int64_t>(behind);
      const SimSeconds healthyAgain = behind * cycle;
      const SimSeconds crashAt = healthyAgain + fault->after;
      if (since < crashAt) {
        return {.began = healthyAgain, .strikes = crashes};
      }
      if (since < crashAt + pace.restartingSeconds) {
        return {.phase = Life::Phase::Restarting, .began = crashAt, .strikes = crashes + 1};
      }
      return {.phase = Life::Phase::Reloading,
              .began = crashAt + pace.restartingSeconds,
              .strikes = crashes + 1};
    }
  }
  return {};
}

// The state of a deploy that succeeded, `elapsed` seconds after the request;
// the model first became healthy at `healthyAt`.
StartupState afterStart(const StartupPlan& plan, const Pace& pace, SimSeconds healthyAt,
                        SimSeconds elapsed, std::optional<SimSeconds> stoppedAt) {
  // A restart runs the container's own startup again; the image is there.
  const std::array<Stage, 6> all = startupStages(pace);
  // Drops "pulling", so an index into `reload` is one lower than the same stage's index in `all`.
  // The span only points into `all`, which has to outlive it.
  const std::span<const Stage> reload = std::span(all).subspan(1);
  const auto unixAt = [&](SimSeconds at) {
    return static_cast<std::int64_t>(plan.startedUnix + pace.realSeconds(at));
  };

  StartupState state;
  state.terminal = true;
  state.succeeded = true;
  HostServiceDeployStatus& s = state.status;
  s.serviceId = plan.serviceId;
  // The outcome fields stay as they are through crashes and hangs; only state, health, message and
  // the log line follow the container.
  s.stage = "completed";
  s.status = "complete";
  s.progress = 100;
  s.phaseProgress = 100;
  s.startedAt = unixAt(0);
  s.finishedAt = unixAt(healthyAt);
  s.currentLayer = "INFO: Application startup complete.";

  // A stop ends the container, and with it whatever the fault would do next.
  const bool exited = stoppedAt && elapsed >= *stoppedAt;
  const SimSeconds end = exited ? *stoppedAt : elapsed;
  // The difference is at least zero: startupAt comes here only after healthyAt has passed, and it
  // reports a stop before that moment as canceled itself. Using `end` means that strikes after a
  // stop are not counted.
  const Life life = lifeAt(plan.fault, pace, totalOf(reload), end - healthyAt);
  state.faultStrikes = life.strikes;
  if (exited) {
    s.message = "模型服务已停止";
    s.state = "exited";
    s.currentLayer = "INFO: Shutting down";
    s.updatedAt = unixAt(end);
    // Leaves containerUp, memoryShare and api at their defaults: no container, no memory held,
    // port closed. The restarting case below relies on the same defaults.
    return state;
  }
  // Stamps the start of the phase and not the time of the poll, so the value holds still while
  // nothing changes. Reloading overrides it below because its percent keeps moving.
  s.updatedAt = unixAt(healthyAt + life.began);
  switch (life.phase) {
    case Life::Phase::Healthy:
      s.message = life.strikes == 0 ? "模型服务已启动" : "模型服务重启后已恢复";
      s.state = "running";
      s.health = "healthy";
      state.containerUp = true;
      state.memoryShare = 1;
      state.api = ModelApi::Serving;
      break;
    case Life::Phase::Hung:
      // The process still runs and holds its memory; it just never answers.
      s.message = "模型服务无响应";
      s.state = "running";
      s.health = "unhealthy";
      state.containerUp = true;
      state.memoryShare = 1;
      state.api = ModelApi::Hung;
      break;
    case Life::Phase::Restarting:
      s.message = "模型进程已退出，容器正在重启";
      s.state = "restarting";
      s.currentLayer = "ERROR: model server process exited unexpectedly (exit code 139)";
      break;
    case Life::Phase::Reloading: {
      const StagePoint point = stageAt(reload, end - healthyAt - life.began);
      const std::string_view stage = reload[point.index].name;
      // Has to run before the next line, which puts the restart prefix in front of the message
      // written here. It also replaces the "startup complete" log line set above.
      describeStage(stage, point.percent, plan, s);
      s.message = fmt::format("容器已重启：{}", s.message);
      s.updatedAt = unixAt(end);
      state.containerUp = true;
      state.memoryShare = memoryShareIn(stage, point.percent);
      state.api = apiIn(stage);
      break;
    }
  }
  return state;
}

}  // namespace

StartupState startupAt(const StartupPlan& plan, const Pace& pace, SimSeconds elapsed,
                       std::optional<SimSeconds> stoppedAt) {
  const std::array<Stage, 6> stages = startupStages(pace);
  const SimSeconds total = totalOf(stages);
  // The earliest of the planned failures ends the start.
  std::optional<SimSeconds> failTime;
  std::string failReason;
  const auto failAt = [&](SimSeconds when, std::string reason) {
    // On a tie the failure registered first keeps its reason, so the order of the checks below
    // matters.
    if (!failTime || when < *failTime) {
      failTime = when;
      failReason = std::move(reason);
    }
  };
  const SimSeconds weightsStart = pace.pullingSeconds + pace.startingSeconds;
  const SimSeconds kvStart = weightsStart + pace.loadingWeightsSeconds;
  if (!plan.imagePresent) {
    failAt(pace.pullingSeconds,
           fmt::format("pull access denied for {}: the image is not loaded on the pod",
                       plan.image.empty() ? "the runtime image" : plan.image));
  }
  if (plan.failsStartup) {
    // Falls 40 percent into the KV cache stage: with the default pace at 190 + 96 = 286 seconds.
    failAt(kvStart + 0.4 * pace.initializingKvSeconds,
           "CUDA out of memory: tried to allocate 2.00 GiB for the KV cache");
  }
  if (plan.memoryAvailable &&
      *plan.memoryAvailable < static_cast<std::int64_t>(kModelServiceMemory)) {
    // Memory grows 5% -> 85% while the weights load and -> 100% with the KV
    // cache (see memoryShareIn); the start dies where it passes the limit.
    const double limit = std::max<double>(*plan.memoryAvailable, 0) / kModelServiceMemory;
    SimSeconds when = weightsStart;
    if (limit >= 0.85) {
      when = kvStart + (limit - 0.85) / 0.15 * pace.initializingKvSeconds;
    } else if (limit >= 0.05) {
      when = weightsStart + (limit - 0.05) / 0.8 * pace.loadingWeightsSeconds;
    }
    failAt(when,
           fmt::format("CUDA out of memory: the model needs {} GiB, {} GiB are free on the pod",
                       kModelServiceMemory >> 30,
                       std::max<std::int64_t>(*plan.memoryAvailable, 0) >> 30));
  }
  const SimSeconds naturalEnd = failTime.value_or(total);
  // The same rule as for the other jobs: a stop counts as a cancel only before the start's own
  // end. Success requires that no failure is planned at all, since a planned one would have ended
  // the start earlier.
  const bool stopped = stoppedAt && *stoppedAt < naturalEnd && elapsed >= *stoppedAt;
  const bool failed = !stopped && failTime && elapsed >= *failTime;
  const bool succeeded = !stopped && !failTime && elapsed >= total;
  if (succeeded) {
    return afterStart(plan, pace, total, elapsed, stoppedAt);
  }
  // The min holds a failed start at its failure moment; a stop pins the clock to its own time
  // instead. Both updatedAt and finishedAt then stay fixed between polls.
  SimSeconds at = std::min(elapsed, naturalEnd);
  if (stopped) {
    at = *stoppedAt;
  }
  const StagePoint point = stageAt(stages, at);

  StartupState state;
  HostServiceDeployStatus& s = state.status;
  s.serviceId = plan.serviceId;
  s.startedAt = static_cast<std::int64_t>(plan.startedUnix);
  s.updatedAt = static_cast<std::int64_t>(plan.startedUnix + pace.realSeconds(at));
  if (failed || stopped) {
    s.stage = failed ? "failed" : "canceled";
    s.status = failed ? "failed" : "canceled";
    // The percent belongs to the stage in which the start ended, not to the whole start.
    s.progress = point.percent;
    s.message = failed ? "模型服务启动失败" : "部署已停止";
    s.state = "exited";
    s.error = failed
                  ? fmt::format("external service start failed: {}: {}", plan.serviceId, failReason)
                  : "deployment stopped before the service was ready";
    s.finishedAt = s.updatedAt;
    state.terminal = true;
    return state;
  }
  // Set before the calls below, because they take the stage name from this field.
  s.stage = stages[point.index].name;
  s.status = "running";
  // Both figures count within the current stage, so they fall back to 0 each time a new stage
  // begins.
  s.progress = point.percent;
  s.phaseProgress = point.percent;
  describeStage(s.stage, point.percent, plan, s);
  // Index 0 is "pulling", before the container exists.
  state.containerUp = point.index >= 1;
  state.memoryShare = memoryShareIn(s.stage, point.percent);
  state.api = apiIn(s.stage);
  return state;
}

}  // namespace nbx::sim
