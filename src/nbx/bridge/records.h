// Every record that crosses the host bridge, with its members in wire order.
// When reading, unknown members are ignored and missing ones keep their zero
// value. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "nbx/catalog/artifact_file.h"
#include "nbx/catalog/transfer_figures.h"

namespace nbx {

// One pod bound to the user.
struct HostDevice {
  std::string serialNumber;
  std::string name;
  std::string model;
  std::string ip;
  // Numbers and flags need their initializers: strings start out empty by themselves, but a plain
  // local record would otherwise hold garbage wherever the answer lacks the member.
  std::int64_t agentPort = 0;
  bool online = false;
  std::string lastError;

  static constexpr auto jsonFields() {
    using H = HostDevice;
    // Ties each wire name to a member. Renaming the C++ member is harmless to the protocol, while
    // changing the quoted name breaks the exchange with the host. A new member must be listed here
    // too, or it is neither read nor written.
    return std::tuple{json::field("serialNumber", &H::serialNumber),
                      json::field("name", &H::name),
                      json::field("model", &H::model),
                      json::field("ip", &H::ip),
                      json::field("agentPort", &H::agentPort),
                      json::field("online", &H::online),
                      json::field("lastError", &H::lastError, json::Emit::OmitEmpty)};
  }
};

// Memory figures of one device. Total, used and available arrive as separate values and nothing
// here derives one from another, so a reader can't count on used plus available giving the total.
struct HostDeviceResources {
  // Zero may mean a real zero or a member the answer lacked; the record can't tell the two apart.
  // The same goes for the other figures below.
  std::int64_t memoryTotalBytes = 0;
  std::int64_t memoryUsedBytes = 0;
  std::int64_t memoryAvailableBytes = 0;
  std::int64_t vramTotalBytes = 0;
  std::int64_t vramUsedBytes = 0;
  std::int64_t vramAvailableBytes = 0;
  std::int64_t capturedAt = 0;

  static constexpr auto jsonFields() {
    using H = HostDeviceResources;
    return std::tuple{json::field("memoryTotalBytes", &H::memoryTotalBytes),
                      json::field("memoryUsedBytes", &H::memoryUsedBytes),
                      json::field("memoryAvailableBytes", &H::memoryAvailableBytes),
                      json::field("vramTotalBytes", &H::vramTotalBytes),
                      json::field("vramUsedBytes", &H::vramUsedBytes),
                      json::field("vramAvailableBytes", &H::vramAvailableBytes),
                      json::field("capturedAt", &H::capturedAt)};
  }
};

// The answer of GET /capabilities, which HostBridge checks before it reports the aria2 downloader
// or the stopping of single services as available.
struct HostCapabilities {
  std::string protocolVersion;
  std::string artifactDownloader;
  // Keyed by capability name, so a new one needs no change to this record. A name may be absent or
  // present with false, and a lookup has to handle both; operator[] would also insert the absent
  // name.
  std::map<std::string, bool> capabilities;

  static constexpr auto jsonFields() {
    using H = HostCapabilities;
    return std::tuple{
        json::field("protocolVersion", &H::protocolVersion),
        json::field("artifactDownloader", &H::artifactDownloader, json::Emit::OmitEmpty),
        json::field("capabilities", &H::capabilities, json::Emit::OmitEmpty)};
  }
};

// One entry of HostProcessStatus::ollamaPs.
struct HostOllamaProcess {
  std::string pkgId;
  std::string name;
  std::string model;
  // Unsigned, unlike the figures in HostDeviceResources. Mixing the two in arithmetic converts to
  // unsigned, so 1 minus a usage of 2 gives 18446744073709551615 and not -1.
  std::uint64_t memoryUsage = 0;

  static constexpr auto jsonFields() {
    using H = HostOllamaProcess;
    return std::tuple{json::field("pkgId", &H::pkgId), json::field("name", &H::name),
                      json::field("model", &H::model), json::field("memoryUsage", &H::memoryUsage)};
  }
};

// The value type of HostProcessStatus::services; the service's name is the map key and isn't
// repeated in here.
struct HostServiceStatus {
  std::uint64_t memoryUsage = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("memoryUsage", &HostServiceStatus::memoryUsage)};
  }
};

// fetchProcessStatus can hand this back beside an error, holding just what was decoded. An empty
// list or map is then no proof that nothing runs, so look at the error first.
struct HostProcessStatus {
  std::vector<HostOllamaProcess> ollamaPs;
  std::map<std::string, HostServiceStatus> services;

  static constexpr auto jsonFields() {
    using H = HostProcessStatus;
    return std::tuple{json::field("ollamaPs", &H::ollamaPs), json::field("services", &H::services)};
  }
};

// Disk figures of the model service, returned by fetchServiceResources together with an optional
// error. With an error set, zeros may simply be values that were not decoded.
struct HostServiceResourceUsage {
  std::int64_t diskUsageBytes = 0;
  std::int64_t reclaimableBytes = 0;
  bool estimated = false;

  static constexpr auto jsonFields() {
    using H = HostServiceResourceUsage;
    return std::tuple{json::field("diskUsageBytes", &H::diskUsageBytes),
                      json::field("reclaimableBytes", &H::reclaimableBytes),
                      json::field("estimated", &H::estimated)};
  }
};

// Body of POST /artifacts/prepare, which starts or reports a job answered as
// ArtifactPrepareResponse.
struct ArtifactPrepareRequest {
  // The trailing underscore is there because "namespace" is a C++ keyword; the wire name has none.
  std::string namespace_;
  std::string storagePath;
  // Each key groups a list of files. The map keeps its keys sorted, so iterating over equal
  // content gives the same order whatever the order of insertion.
  std::map<std::string, std::vector<ArtifactFile>> artifacts;
  bool verifySha256 = false;

  static constexpr auto jsonFields() {
    using A = ArtifactPrepareRequest;
    // No member is marked OmitEmpty, so verifySha256 is sent as false too and the host needn't
    // assume a default.
    return std::tuple{
        json::field("namespace", &A::namespace_), json::field("storagePath", &A::storagePath),
        json::field("artifacts", &A::artifacts), json::field("verifySha256", &A::verifySha256)};
  }
};

// State of one preparation job, shared by the start, poll and cancel calls. Start and poll may
// return it beside an error, salvaged from a failing answer, so a filled record doesn't by itself
// mean success.
struct ArtifactPrepareResponse {
  // Names the job in the poll and cancel paths. Empty when a salvaged answer carried none, and
  // then there is no job to address.
  std::string jobId;
  std::string status;
  std::string phase;
  std::string root;
  std::int64_t progress = 0;
  TransferFigures transfer;
  std::int64_t totalFiles = 0;
  std::int64_t completedFiles = 0;
  std::string currentFile;
  std::int64_t currentFileIndex = 0;
  std::vector<ArtifactFileProgress> files;
  std::string message;
  std::string error;
  std::string aria2Log;

  static constexpr auto jsonFields() {
    using A = ArtifactPrepareResponse;
    // flatten puts the members of TransferFigures straight into this object, with no "transfer"
    // level on the wire. Their names must therefore not clash with the names listed here.
    return std::tuple{json::field("jobId", &A::jobId),
                      json::field("status", &A::status),
                      json::field("phase", &A::phase, json::Emit::OmitEmpty),
                      json::field("root", &A::root),
                      json::field("progress", &A::progress),
                      json::flatten(&A::transfer, json::Emit::OmitEmpty),
                      json::field("totalFiles", &A::totalFiles, json::Emit::OmitEmpty),
                      json::field("completedFiles", &A::completedFiles, json::Emit::OmitEmpty),
                      json::field("currentFile", &A::currentFile, json::Emit::OmitEmpty),
                      json::field("currentFileIndex", &A::currentFileIndex, json::Emit::OmitEmpty),
                      json::field("files", &A::files, json::Emit::OmitEmpty),
                      json::field("message", &A::message, json::Emit::OmitEmpty),
                      json::field("error", &A::error, json::Emit::OmitEmpty),
                      json::field("aria2Log", &A::aria2Log, json::Emit::OmitEmpty)};
  }
};

// Body of POST /devices/{sn}/images/load.
struct ImageLoadRequest {
  std::string storagePath;
  std::string image;
  std::string imageId;
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  // OmitEmpty drops false, so the host sees "async" only when it is true; a synchronous request
  // just lacks the member.
  bool async = false;

  static constexpr auto jsonFields() {
    using I = ImageLoadRequest;
    // name, size and sha256 are written even when empty or zero, while image and imageId are left
    // out when blank.
    return std::tuple{json::field("storagePath", &I::storagePath),
                      json::field("image", &I::image, json::Emit::OmitEmpty),
                      json::field("imageId", &I::imageId, json::Emit::OmitEmpty),
                      json::field("name", &I::name),
                      json::field("size", &I::size),
                      json::field("sha256", &I::sha256),
                      json::field("async", &I::async, json::Emit::OmitEmpty)};
  }
};

// State of one image load, shared by the start, poll and cancel calls. As with artifact
// preparation, the start call may return it beside an error.
struct ImageLoadResponse {
  std::string jobId;
  std::string status;
  std::string phase;
  std::string message;
  std::string name;
  std::int64_t size = 0;
  bool loaded = false;
  bool reused = false;
  std::int64_t progress = 0;
  TransferFigures transfer;
  std::string error;

  static constexpr auto jsonFields() {
    using I = ImageLoadResponse;
    // Here the flattened transfer figures and error are written even when empty, unlike in
    // ArtifactPrepareResponse. Adding OmitEmpty to match would change the written JSON.
    return std::tuple{json::field("jobId", &I::jobId, json::Emit::OmitEmpty),
                      json::field("status", &I::status, json::Emit::OmitEmpty),
                      json::field("phase", &I::phase, json::Emit::OmitEmpty),
                      json::field("message", &I::message, json::Emit::OmitEmpty),
                      json::field("name", &I::name, json::Emit::OmitEmpty),
                      json::field("size", &I::size, json::Emit::OmitEmpty),
                      json::field("loaded", &I::loaded),
                      json::field("reused", &I::reused),
                      json::field("progress", &I::progress),
                      json::flatten(&I::transfer),
                      json::field("error", &I::error)};
  }
};

// Asks whether a device holds an image; imageId narrows the question and is sent only when set.
struct ImageStatusRequest {
  std::string image;
  std::string imageId;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("image", &ImageStatusRequest::image),
                      json::field("imageId", &ImageStatusRequest::imageId, json::Emit::OmitEmpty)};
  }
};

// Answer to ImageStatusRequest. fetchImageStatus wraps it in an optional, so "not confirmed"
// (nullopt) differs from an answer whose ready is false.
struct ImageStatusResponse {
  std::string image;
  std::string imageId;
  // Starts as false, so an answer without the member reads as not ready.
  bool ready = false;
  std::string reason;

  static constexpr auto jsonFields() {
    using I = ImageStatusResponse;
    return std::tuple{
        json::field("image", &I::image), json::field("imageId", &I::imageId, json::Emit::OmitEmpty),
        json::field("ready", &I::ready), json::field("reason", &I::reason, json::Emit::OmitEmpty)};
  }
};

// Result of POST /devices/{sn}/images/cleanup. All three members are written even when nothing was
// removed.
struct ImageCleanupResponse {
  bool tempArchiveRemoved = false;
  std::int64_t imagesDeleted = 0;
  std::int64_t spaceReclaimed = 0;

  static constexpr auto jsonFields() {
    using I = ImageCleanupResponse;
    return std::tuple{json::field("tempArchiveRemoved", &I::tempArchiveRemoved),
                      json::field("imagesDeleted", &I::imagesDeleted),
                      json::field("spaceReclaimed", &I::spaceReclaimed)};
  }
};

// Body of POST /devices/{sn}/services/deploy. The call returns no record; progress is read
// separately as HostServiceDeployStatus.
struct DeployServiceRequest {
  std::string serviceId;
  std::string compose;
  bool forceRecreate = false;
  // The odd capitals match the wire name below, which must keep its spelling for the host to find
  // it.
  bool dirOverWrite = false;
  std::map<std::string, std::string> extraEnv;

  static constexpr auto jsonFields() {
    using D = DeployServiceRequest;
    // Both flags are sent even when false; only extraEnv is dropped when it has no entries.
    return std::tuple{json::field("serviceId", &D::serviceId), json::field("compose", &D::compose),
                      json::field("forceRecreate", &D::forceRecreate),
                      json::field("dirOverWrite", &D::dirOverWrite),
                      json::field("extraEnv", &D::extraEnv, json::Emit::OmitEmpty)};
  }
};

// Progress of a service deployment, and of the service's own startup.
struct HostServiceDeployStatus {
  std::string serviceId;
  std::string stage;
  std::string status;
  std::int64_t progress = 0;
  // A flag and not a figure, despite its name; the numbers are in progress and phaseProgress.
  bool aggregateProgress = false;
  std::int64_t phaseProgress = 0;
  bool estimated = false;
  std::string message;
  std::string state;
  std::string health;
  std::string currentImage;
  std::string currentLayer;
  std::int64_t current = 0;
  std::int64_t total = 0;
  std::int64_t startedAt = 0;
  std::int64_t updatedAt = 0;
  std::int64_t finishedAt = 0;
  std::string error;

  static constexpr auto jsonFields() {
    using H = HostServiceDeployStatus;
    // Only serviceId, stage and progress are written in every case. A phaseProgress of 0 is left
    // out, so on reading it looks the same as one that was never reported.
    return std::tuple{
        json::field("serviceId", &H::serviceId),
        json::field("stage", &H::stage),
        json::field("status", &H::status, json::Emit::OmitEmpty),
        json::field("progress", &H::progress),
        json::field("aggregateProgress", &H::aggregateProgress, json::Emit::OmitEmpty),
        json::field("phaseProgress", &H::phaseProgress, json::Emit::OmitEmpty),
        json::field("estimated", &H::estimated, json::Emit::OmitEmpty),
        json::field("message", &H::message, json::Emit::OmitEmpty),
        json::field("state", &H::state, json::Emit::OmitEmpty),
        json::field("health", &H::health, json::Emit::OmitEmpty),
        json::field("currentImage", &H::currentImage, json::Emit::OmitEmpty),
        json::field("currentLayer", &H::currentLayer, json::Emit::OmitEmpty),
        json::field("current", &H::current, json::Emit::OmitEmpty),
        json::field("total", &H::total, json::Emit::OmitEmpty),
        json::field("startedAt", &H::startedAt, json::Emit::OmitEmpty),
        json::field("updatedAt", &H::updatedAt, json::Emit::OmitEmpty),
        json::field("finishedAt", &H::finishedAt, json::Emit::OmitEmpty),
        json::field("error", &H::error, json::Emit::OmitEmpty)};
  }
};

// What to probe on the device: a port and a path, both sent even at their zero values.
struct HealthRequest {
  std::int64_t port = 0;
  std::string path;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("port", &HealthRequest::port),
                      json::field("path", &HealthRequest::path)};
  }
};

// Result of a health probe. A successful call to probeServiceHealth only means the bridge
// answered; whether the service is well is in healthy.
struct HealthResponse {
  bool healthy = false;
  // 0 is no HTTP status, so it stands for "none given" and is left out when written.
  std::int64_t statusCode = 0;
  std::string body;
  std::string error;

  static constexpr auto jsonFields() {
    using H = HealthResponse;
    return std::tuple{json::field("healthy", &H::healthy),
                      json::field("statusCode", &H::statusCode, json::Emit::OmitEmpty),
                      json::field("body", &H::body, json::Emit::OmitEmpty),
                      json::field("error", &H::error, json::Emit::OmitEmpty)};
  }
};

// Body of POST /devices/{sn}/process/stop; stopModelService sends it for the model service alone.
struct ProcessStopRequest {
  std::vector<std::string> packageIds;

  static constexpr auto jsonFields() {
    // Without OmitEmpty the member is written for an empty list too, so the host can tell an empty
    // list from an absent one.
    return std::tuple{json::field("packageIds", &ProcessStopRequest::packageIds)};
  }
};

// The body a failing bridge answer may carry.
struct BridgeErrorBody {
  // hostResponseError takes the first non-blank of the three. That order comes from its own
  // pointer list, so reordering the members here doesn't change which text wins.
  std::string detail;
  std::string error;
  std::string err;

  static constexpr auto jsonFields() {
    using B = BridgeErrorBody;
    return std::tuple{json::field("detail", &B::detail), json::field("error", &B::error),
                      json::field("err", &B::err)};
  }
};

}  // namespace nbx
