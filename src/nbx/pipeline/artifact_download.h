// Fetching the runtime image archive to the user's network drive through the
// host's artifact download job, reported as ArtifactProgress snapshots.
//
// Thread rule: free functions; the stage runs on the calling deployment's
// thread and calls its callback there, synchronously.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/catalog/artifact_progress.h"
#include "nbx/catalog/runtime_image.h"
#include "nbx/pipeline/host_job.h"
#include "nbx/pipeline/run_error.h"

namespace nbx {

// Receives each preparation snapshot; an empty function receives nothing.
using ArtifactProgressFn = std::function<void(const ArtifactProgress&)>;

// Where a preparation reports: each snapshot, and the lines for the record's
// log. Empty functions receive nothing.
struct PreparationObserver {
  ArtifactProgressFn onProgress;
  LogLineFn onLogLine;
  // The host job the preparation follows, and its end.
  HostWorkFn onHostWork;
  // The run's events: retries, outages and stalls.
  const StepEvents* events = nullptr;
  // Admits and ends the preparation's jobs.
  HostWorkGate gate;
};

// The download request for the archive: one "runtime-image" file with the
// description's name, size, digest and URL, verified by the host.
ArtifactPrepareRequest artifactPrepareRequest(const RuntimeImageDescriptor& image);

// A host job snapshot as a preparation snapshot: byte-based percentages for
// downloading, verifying and transferring, one file entry at least, and a
// finished download reported whole.
ArtifactProgress runtimeImageProgress(const RuntimeImageDescriptor& image,
                                      const ArtifactPrepareResponse& response);

// Runs the download job: checks the host's downloader, starts the job (or
// takes up `storedJobID`, see runHostJob), hands every snapshot to
// `observer` and polls every kHostJobPollInterval until the job ends.
// Transient bridge failures are retried, or ridden out while polling. When
// the step fails or `ctx` ends while the job runs, the job is cancelled on
// the host unless `policy` leaves it running. A failure carries the host's
// downloader log when it sent one.
[[nodiscard]] RunResult<void> downloadRuntimeImage(
    const Context& ctx, const HostBridge& bridge, std::string_view userID,
    const RuntimeImageDescriptor& image, const PreparationObserver& observer,
    const HostJobPolicy& policy = {}, std::optional<std::string> storedJobID = std::nullopt);

}  // namespace nbx
