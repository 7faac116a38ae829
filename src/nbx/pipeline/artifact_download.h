// Fetching the runtime image archive to the user's network drive through the
// host's artifact download job, reported as ArtifactProgress snapshots.
//
// Thread rule: free functions; the stage runs on the calling deployment's
// thread and calls its callback there, synchronously.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/catalog/runtime_image.h"
#include "nbx/progress/artifact_progress.h"

namespace nbx {

// Receives each preparation snapshot; an empty function receives nothing.
using ArtifactProgressFn = std::function<void(const ArtifactProgress&)>;

// How often a running host job is polled.
inline constexpr std::chrono::seconds kHostJobPollInterval{1};
// The limit of the cancel call sent for a job when its deployment is
// cancelled; it runs on a fresh token, since the deployment's has fired.
inline constexpr std::chrono::seconds kHostJobCancelTimeout{5};

// The download request for the archive: one "runtime-image" file with the
// description's name, size, digest and URL, verified by the host.
ArtifactPrepareRequest artifactPrepareRequest(const RuntimeImageDescriptor& image);

// A host job snapshot as a preparation snapshot: byte-based percentages for
// downloading, verifying and transferring, one file entry at least, and a
// finished download reported whole.
ArtifactProgress runtimeImageProgress(const RuntimeImageDescriptor& image,
                                      const ArtifactPrepareResponse& response);

// Why a preparation step failed, with the host's downloader log when it sent one.
struct PreparationFailure {
  Error error;
  std::string aria2Log;
};

// Runs the download job: checks the host's downloader, starts the job, hands
// every snapshot to `onProgress` and polls every kHostJobPollInterval until
// the job ends. When `ctx` fires, the job is cancelled on the host (one call,
// its outcome ignored) and the token's error is returned.
std::expected<void, PreparationFailure> downloadRuntimeImage(const Context& ctx,
                                                             const HostBridge& bridge,
                                                             std::string_view userID,
                                                             const RuntimeImageDescriptor& image,
                                                             const ArtifactProgressFn& onProgress);

}  // namespace nbx
