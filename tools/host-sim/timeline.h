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
  // A crashed model container waits this long before its restart policy
  // starts it again (its state reads "restarting" meanwhile).
  SimSeconds restartingSeconds = 20;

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

// What goes wrong with a model service once it has become healthy.
enum class ServiceFaultKind {
  Crash,  // the process exits; the container restarts and loads the model again
  Hang,   // the process stops answering and stays so until stopped or replaced
};

struct ServiceFault {
  ServiceFaultKind kind = ServiceFaultKind::Crash;
  // Simulated seconds from becoming healthy (again, after a crash) to the fault.
  SimSeconds after = 0;
  // Crash: how many times the process exits, each time `after` seconds after it
  // became healthy again. Hang: a service hangs once at most, so any count
  // above zero makes it hang.
  std::int64_t times = 1;
};

struct StartupPlan {
  std::string serviceId;
  std::string image;          // from the compose text; may be empty
  double startedUnix = 0;     // wall-clock time of the deploy request, Unix seconds
  bool imagePresent = true;   // false: the start fails while "pulling"
  bool failsStartup = false;  // the start fails while the KV cache is set up
  // Memory free for the service when it starts; it fails with an
  // out-of-memory error once its share of kModelServiceMemory passes this.
  std::optional<std::int64_t> memoryAvailable;
  // Strikes the service once its start has succeeded.
  std::optional<ServiceFault> fault;
};

// What the model's API port does at a moment.
enum class ModelApi {
  Closed,     // nothing listens: connections are refused
  WarmingUp,  // listens and answers 503 while the model gets ready
  Serving,    // answers requests
  Hung,       // accepts connections but never answers
};

struct StartupState {
  HostServiceDeployStatus status;
  bool terminal = false;
  bool succeeded = false;
  // The container runs (the model service shows up among the processes) and
  // holds this share of kModelServiceMemory.
  bool containerUp = false;
  double memoryShare = 0;
  ModelApi api = ModelApi::Closed;
  // Times the plan's fault has struck so far (crashes, or 1 once hung).
  std::int64_t faultStrikes = 0;
};

// The deploy `elapsed` simulated seconds after the request; `stoppedAt` ends
// it as canceled when the service is stopped before it finished. Once it has
// succeeded, the record keeps its outcome ("completed") and goes on to report
// the container as it is: healthy, hit by the plan's fault, or "exited" from
// `stoppedAt` on.
StartupState startupAt(const StartupPlan& plan, const Pace& pace, SimSeconds elapsed,
                       std::optional<SimSeconds> stoppedAt);

// The full memory the model service holds once its KV cache is set up.
inline constexpr std::uint64_t kModelServiceMemory = std::uint64_t{118} << 30;

}  // namespace nbx::sim
