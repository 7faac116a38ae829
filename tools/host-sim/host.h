// The simulated host: pods, the network drive and every job, per user
// identity. Each endpoint is one member function that takes the caller's
// identity and the decoded path values and returns the answer.
//
// Thread rule: all members are safe to call from many threads at once; one
// mutex guards the whole state. Jobs advance with a steady clock scaled by the
// speed factor and are evaluated on each call, so no thread runs in the
// background. deploy() (and a synchronous image load) block the calling thread
// until the simulated work ends, as the real host's requests do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer.h"
#include "base/context.h"
#include "base/mutex.h"
#include "sim_config.h"
#include "timeline.h"

namespace nbx::sim {

// The moments a job is evaluated at: how long it has run, and when it was
// cancelled.
struct JobMoment {
  SimSeconds elapsed = 0;
  std::optional<SimSeconds> canceledAt;
};
// `now` as a job made to stand still at `stallPercent` shows it: both
// moments held at the first at which its percent (`percentAt`, never
// falling; below zero while the job waits in its queue) reached
// `stallPercent`. Without a stall, `now` as it is.
JobMoment stalledMoment(JobMoment now, std::optional<std::int64_t> stallPercent,
                        const std::function<std::int64_t(SimSeconds)>& percentAt);

class Host {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // `now` is the steady clock that drives every job; `unixAtStart` is the
  // wall-clock time, in Unix seconds, that the clock's first reading stands for.
  Host(SimConfig config, SimOptions options, Pace pace, NowFn now, double unixAtStart);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // GET /devices
  Answer devices(const std::string& user);
  // GET /devices/{sn}/process/status
  Answer processStatus(const std::string& user, const std::string& serial);
  // GET /devices/{sn}/resources
  Answer resources(const std::string& user, const std::string& serial);
  // GET /devices/{sn}/services/{svc}/resources
  Answer serviceResources(const std::string& user, const std::string& serial,
                          const std::string& serviceId);
  // GET /capabilities
  Answer capabilities() const;

  // POST /devices/{sn}/images/status
  Answer imageStatus(const std::string& user, const std::string& serial, std::string_view body);
  // POST /devices/{sn}/images/load. With "async" false the call blocks until
  // the load ends or `cancel` fires.
  Answer loadImage(const std::string& user, const std::string& serial, std::string_view body,
                   const Context& cancel);
  // GET /devices/{sn}/images/load/{job}
  Answer imageLoadJob(const std::string& user, const std::string& serial, const std::string& jobId);
  // POST /devices/{sn}/images/load/{job}/cancel
  Answer cancelImageLoad(const std::string& user, const std::string& serial,
                         const std::string& jobId);
  // POST /devices/{sn}/images/cleanup
  Answer cleanupImages(const std::string& user, const std::string& serial);

  // POST /artifacts/prepare
  Answer prepareArtifacts(const std::string& user, std::string_view body);
  // GET /artifacts/prepare/{job}
  Answer artifactJob(const std::string& user, const std::string& jobId);
  // POST /artifacts/prepare/{job}/cancel
  Answer cancelArtifactJob(const std::string& user, const std::string& jobId);

  // POST /devices/{sn}/services/deploy. Blocks until the start has finished,
  // failed or been stopped, or until `cancel` fires (the server shuts down).
  Answer deploy(const std::string& user, const std::string& serial, std::string_view body,
                const Context& cancel);
  // GET /devices/{sn}/services/progress?serviceId=
  Answer deployProgress(const std::string& user, const std::string& serial,
                        const std::string& serviceId);
  // POST /devices/{sn}/services/health
  Answer health(const std::string& user, const std::string& serial, std::string_view body);
  // POST /devices/{sn}/process/stop
  Answer stopProcesses(const std::string& user, const std::string& serial, std::string_view body);
  // DELETE /devices/{sn}/services/{svc}
  Answer deleteService(const std::string& user, const std::string& serial,
                       const std::string& serviceId);

 private:
  struct LoadedImage {
    std::string imageId;
    std::int64_t bytes = 0;
  };
  struct ImageLoadJob {
    ImageLoadPlan plan;
    Clock::time_point started;
    std::optional<SimSeconds> canceledAt;
    std::optional<std::int64_t> stallPercent;  // stands still from this percent on
    bool settled = false;                      // its effect on the pod has been applied
  };
  // One deployment of a service; the latest replaces the earlier ones.
  struct ServiceRun {
    StartupPlan plan;
    Clock::time_point started;
    std::uint64_t generation = 0;
    std::optional<SimSeconds> stoppedAt;  // simulated seconds after `started`
  };
  struct PodState {
    PodConfig config;  // its process lists shrink when processes are stopped
    std::map<std::string, LoadedImage> images;  // by image reference
    bool anyImage = false;                      // the preloaded image answers every reference
    std::int64_t tempArchiveBytes = 0;          // left on the pod by an unfinished load
    std::map<std::string, ImageLoadJob> loadJobs;
    std::map<std::string, ServiceRun> services;  // by service id
    std::int64_t failedStarts = 0;
    // By service id: times the service fault struck runs of the service that
    // have since been replaced or removed.
    std::map<std::string, std::int64_t> faultStrikes;
  };
  struct DriveFile {
    std::string sha256;
    std::int64_t bytes = 0;
    bool complete = false;  // downloaded and verified
  };
  struct ArtifactJob {
    ArtifactJobPlan plan;
    std::vector<std::string> driveKeys;  // per file
    Clock::time_point started;
    std::optional<SimSeconds> canceledAt;
    std::optional<std::int64_t> stallPercent;  // stands still from this percent on
    bool settled = false;                      // its files have been written to the drive record
  };
  struct UserState {
    std::vector<PodState> pods;
    std::map<std::string, DriveFile> drive;  // by "storagePath/name"
    std::map<std::string, ArtifactJob> artifactJobs;
    bool driveFull = false;             // the next download fails part-way
    std::int64_t stalledDownloads = 0;  // jobs made to stand still so far
    std::int64_t stalledLoads = 0;
  };

  // REQUIRES: mu_ held. The caller's state, created on first use.
  UserState& userLocked(const std::string& user) REQUIRES(mu_);
  // REQUIRES: mu_ held. The pod, or the 404/502 answer for an unknown or
  // offline pod (`requireOnline`).
  std::expected<PodState*, Answer> podLocked(UserState& state, const std::string& serial,
                                             bool requireOnline) REQUIRES(mu_);
  // REQUIRES: mu_ held. The image load job `jobId` on the online pod
  // `serial`, or the answer that says why there is none.
  std::expected<ImageLoadJob*, Answer> loadJobLocked(UserState& state, const std::string& serial,
                                                     const std::string& jobId) REQUIRES(mu_);
  // REQUIRES: mu_ held. The caller's state with the jobs that ended by `now`
  // applied (userLocked, then settleLocked).
  UserState& settledUserLocked(const std::string& user, Clock::time_point now) REQUIRES(mu_);
  // REQUIRES: mu_ held. Applies the effects of jobs that have ended since the
  // last call: finished files reach the drive, loaded images the pod.
  void settleLocked(UserState& state, Clock::time_point now) REQUIRES(mu_);

  SimSeconds simSince(Clock::time_point start, Clock::time_point now) const;
  double unixAt(Clock::time_point when) const;
  std::string nextId(std::string_view prefix) REQUIRES(mu_);

  // REQUIRES: mu_ held.
  StartupState runStateLocked(const ServiceRun& run, Clock::time_point now) const REQUIRES(mu_);
  ArtifactJobState artifactStateLocked(const ArtifactJob& job, Clock::time_point now) const
      REQUIRES(mu_);
  ImageLoadState loadStateLocked(const ImageLoadJob& job, Clock::time_point now) const
      REQUIRES(mu_);
  // REQUIRES: mu_ held. Memory of the pod's model services that are up.
  std::map<std::string, std::uint64_t> serviceMemoryLocked(const PodState& pod,
                                                           Clock::time_point now) const
      REQUIRES(mu_);
  // REQUIRES: mu_ held. Memory in use on the pod: the system, every listed
  // process and the model services that are up, except `exceptService`.
  std::int64_t memoryUsedLocked(const PodState& pod, Clock::time_point now,
                                std::string_view exceptService = {}) const REQUIRES(mu_);

  // Constant after construction.
  const SimConfig config_;
  const SimOptions options_;
  const Pace pace_;
  const NowFn now_;
  const Clock::time_point clockAtStart_;
  const double unixAtStart_;

  // Guards everything below. Never held while a caller's request is answered
  // over the network; blocking calls wait on `changed_`, which releases it.
  Mutex mu_;
  CondVar changed_;  // notified when a service is stopped or replaced
  std::map<std::string, UserState> users_ GUARDED_BY(mu_);
  std::uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::uint64_t nextGeneration_ GUARDED_BY(mu_) = 1;
};

}  // namespace nbx::sim
