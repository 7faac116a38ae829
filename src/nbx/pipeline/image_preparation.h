// Making sure the target pod holds the runtime image: ask the pod (preflight),
// fetch the archive to the network drive when it is missing, then have the
// host transfer it to the pod and load it there. Every stage reports
// ArtifactProgress snapshots.
//
// Thread rule: free functions run on the calling deployment's thread; the
// one semaphore passed in admits one preparation in the whole service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/semaphore.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/catalog/artifact_progress.h"
#include "nbx/catalog/runtime_image.h"
#include "nbx/pipeline/artifact_download.h"
#include "nbx/pipeline/run_error.h"
#include "nbx/records/record_store.h"
#include "nbx/records/host_work.h"

namespace nbx {

// Where the platform mounts the user's network drive into the app.
inline constexpr std::string_view kNetworkDriveMount = "/nbrapp/run/mnt/home";

// A successful preparation: the model's network drive folder, with the image
// on the pod.
struct PreparedArtifacts {
  std::string Root;
  bool Ready = false;
};

// The model's folder on the network drive as the app sees it, after checking
// that `userID` is a plain name; "user id is invalid" otherwise.
Result<std::string> networkDriveRoot(std::string_view userID);

// True when the pod reports the runtime image ready with the description's
// image ID (compared trimmed, in any letter case; an empty ID matches any).
// A transient failure is retried; any failure to tell means false; an error
// only when `ctx` has fired.
Result<bool> preflightRuntimeImage(const Context& ctx, const HostBridge& bridge,
                                   std::string_view serial, std::string_view userID,
                                   const RuntimeImageDescriptor& image,
                                   const StepEvents* events = nullptr);

// A load job snapshot as a preparation snapshot.
ArtifactProgress imageLoadProgress(const RuntimeImageDescriptor& image,
                                   const ImageLoadResponse& response);

// The snapshots of an image the pod already holds, and of a transfer about
// to start.
ArtifactProgress reusedImageProgress(const RuntimeImageDescriptor& image);
ArtifactProgress transferStartProgress(const RuntimeImageDescriptor& image);

// How a preparation treats host jobs, and the job a record stored before a
// restart of the service.
struct PreparationPlan {
  // A stored download or load: the steps before it are skipped and the host
  // is asked about it first (see runHostJob).
  std::optional<HostWork> resumed;
  HostJobPolicy jobs;
};

// The whole preparation for one pod with `image`, reporting to `observer`.
// When the preparation fails or `ctx` ends while a host job runs, that job
// is cancelled on the host unless the plan's policy leaves it running.
[[nodiscard]] RunResult<PreparedArtifacts> prepareRuntimeImageWithProgress(
    const Context& ctx, const HostBridge& bridge, std::string_view serial, std::string_view userID,
    const PreparationObserver& observer, const RuntimeImageDescriptor& image,
    const PreparationPlan& plan = {});

// The preparation of the current runtime image description, once `gate` has
// admitted it (or with the slot `admitted` already taken from it); the gate
// is held until it ends. A token that fires while waiting for the gate
// returns its error without any call to the host.
[[nodiscard]] RunResult<PreparedArtifacts> prepareArtifactsWithFileProgress(
    const Context& ctx, const HostBridge& bridge, BinarySemaphore& gate, std::string_view serial,
    std::string_view userID, const PreparationObserver& observer, const PreparationPlan& plan = {},
    std::optional<SemaphoreSlot> admitted = std::nullopt);

// Shows a preparation snapshot on record `id`: its stage and message, its
// place on the overall scale and within its stage, and its transfer and file
// figures. False when the record is missing or final.
bool showPreparationSnapshot(RecordStore& state, const std::string& id,
                             const RuntimeImageDescriptor& image, const ArtifactProgress& snapshot);

}  // namespace nbx
