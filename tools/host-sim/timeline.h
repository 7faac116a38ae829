// How simulated jobs advance with time. Every job is a plan fixed when it is
// created plus the simulated seconds since then; its state at any moment is a
// pure function of the two, so nothing runs in the background and each poll
// computes the answer afresh. Pure functions over plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nbx/bridge/records.h"

namespace nbx::sim {

// Seconds of simulated time (real seconds times the speed factor).
using SimSeconds = double;

// Rates and durations of the simulated world, in simulated time.
struct Pace {
  double speed = 24;  // simulated seconds per real second

  SimSeconds queuedSeconds = 2;
  double downloadBytesPerSecond = 100e6;  // internet to the network drive
  double verifyBytesPerSecond = 1e9;      // SHA-256 over the archive
  double transferBytesPerSecond = 280e6;  // network drive to the pod
  double loadBytesPerSecond = 400e6;      // container runtime import

  // Startup stages of the model service after a deploy request.
  SimSeconds pullingSeconds = 10;
  SimSeconds startingSeconds = 30;
  SimSeconds loadingWeightsSeconds = 150;
  SimSeconds initializingKvSeconds = 240;
  SimSeconds compilingKernelsSeconds = 300;
  SimSeconds healthCheckSeconds = 60;

  // Real seconds that `simulated` seconds take.
  double realSeconds(SimSeconds simulated) const { return simulated / speed; }
};

// ---- Artifact fetch ----

// One file of a fetch job.
struct JobFile {
  std::string role;  // artifact group, e.g. "runtime-image"
  std::string name;
  std::string sha256;
  std::int64_t size = 0;
  std::int64_t presentBytes = 0;  // already on the network drive when the job began
};

struct ArtifactJobPlan {
  std::string jobId;
  std::string root;        // storage folder on the host's side
  std::string url;         // of the first file, for the downloader's log
  double startedUnix = 0;  // wall-clock time the job began, Unix seconds, for log lines
  std::vector<JobFile> files;
  bool verify = true;
  // The network drive runs full once this many bytes (all files together,
  // present ones included) are on it.
  std::optional<std::int64_t> failAtBytes;
};

struct ArtifactJobState {
  ArtifactPrepareResponse response;
  bool terminal = false;
  bool succeeded = false;
  std::vector<std::int64_t> fileBytes;  // bytes of each file on the drive at this moment
};

// The job `elapsed` simulated seconds after it began; `canceledAt` freezes it
// as canceled from that moment on, unless it had already ended by then.
ArtifactJobState artifactJobAt(const ArtifactJobPlan& plan, const Pace& pace, SimSeconds elapsed,
                               std::optional<SimSeconds> canceledAt);

// ---- Image load ----

struct ImageLoadPlan {
  std::string jobId;
  std::string image;
  std::string imageId;
  std::string name;
  std::int64_t size = 0;
};

struct ImageLoadState {
  ImageLoadResponse response;
  bool terminal = false;
  bool loaded = false;
  std::int64_t transferredBytes = 0;  // archive bytes copied to the pod so far
};

ImageLoadState imageLoadAt(const ImageLoadPlan& plan, const Pace& pace, SimSeconds elapsed,
                           std::optional<SimSeconds> canceledAt);

// ---- Service startup ----

struct StartupPlan {
  std::string serviceId;
  std::string image;          // from the compose text; may be empty
  double startedUnix = 0;     // wall-clock time of the deploy request, Unix seconds
  bool imagePresent = true;   // false: the start fails while "pulling"
  bool failsStartup = false;  // the start fails while the KV cache is set up
  // Memory free for the service when it starts; it fails with an
  // out-of-memory error once its share of kModelServiceMemory passes this.
  std::optional<std::int64_t> memoryAvailable;
};

struct StartupState {
  HostServiceDeployStatus status;
  bool terminal = false;
  bool succeeded = false;
  // The container runs (the model service shows up among the processes) and
  // holds this share of kModelServiceMemory.
  bool containerUp = false;
  double memoryShare = 0;
};

// The deploy `elapsed` simulated seconds after the request; `stoppedAt` ends
// it as canceled when the service is stopped before it finished. Once it has
// succeeded, a stop does not change the deploy record.
StartupState startupAt(const StartupPlan& plan, const Pace& pace, SimSeconds elapsed,
                       std::optional<SimSeconds> stoppedAt);

// The full memory the model service holds once its KV cache is set up.
inline constexpr std::uint64_t kModelServiceMemory = std::uint64_t{118} << 30;

}  // namespace nbx::sim
