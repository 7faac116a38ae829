// Fuzzes how the service reads the host bridge's answers: each decoder as
// HostBridge calls it (lenient members; the first value, or the whole text
// for error bodies), then what the service makes of the record (devices,
// conflicts, progress on the record's scale, error texts for users).
//
// Input: the first byte picks the answer (its value modulo the number of
// decoders; new decoders go at the end so seeds keep their meaning); the rest
// is the answer's body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "nbx/bridge/host_errors.h"
#include "nbx/bridge/records.h"
#include "nbx/catalog/runtime_image.h"
#include "nbx/devices/conflicts.h"
#include "nbx/devices/devices.h"
#include "nbx/pipeline/artifact_download.h"
#include "nbx/pipeline/image_preparation.h"
#include "nbx/progress/aggregation.h"

namespace nbx::fuzz {
namespace {

const RuntimeImageDescriptor& image() {
  static const RuntimeImageDescriptor descriptor = runtimeImageDescriptor();
  return descriptor;
}

bool isPercent(std::int64_t value) { return value >= 0 && value <= 100; }

// How a deployment run shows a preparation snapshot on its record.
void showPreparation(const ArtifactProgress& snapshot) {
  const ArtifactProgress progress = normalizeArtifactProgressForDeployment(image(), snapshot);
  static_cast<void>(deploymentProgressStageMessage(progress));
  require(isPercent(deploymentAggregateProgress(progress)), "overall percent within 0-100");
  require(isPercent(phaseProgressPercent(progress)), "phase percent within 0-100");
}

// GET /devices, then the device list.
void devices(std::string_view body) {
  const Result<std::vector<HostDevice>> hosts =
      json::decode<std::vector<HostDevice>>(body, json::Members::Lenient);
  if (!hosts) {
    return;
  }
  for (const HostDevice& host : *hosts) {
    if (isSupportedDevice(host)) {
      const Device device = deviceFromHost(host);
      static_cast<void>(hasUsableLANAddress(device));
      static_cast<void>(device.NameOrSerial());
    }
  }
}

// GET /devices/{sn}/process/status (salvaged), then the conflict check.
void processStatus(std::string_view body) {
  HostProcessStatus status;
  static_cast<void>(json::decodeInto(body, status, json::Members::Lenient));
  static_cast<void>(classifyProcessConflicts(status.ollamaPs, status.services));
}

// GET /devices/{sn}/resources.
void deviceResources(std::string_view body) {
  static_cast<void>(json::decode<HostDeviceResources>(body, json::Members::Lenient));
}

// GET /devices/{sn}/services/{svc}/resources (salvaged).
void serviceResources(std::string_view body) {
  HostServiceResourceUsage usage;
  static_cast<void>(json::decodeInto(body, usage, json::Members::Lenient));
}

// GET /capabilities.
void capabilities(std::string_view body) {
  static_cast<void>(json::decode<HostCapabilities>(body, json::Members::Lenient));
}

// POST /devices/{sn}/images/status.
void imageStatus(std::string_view body) {
  static_cast<void>(json::decode<ImageStatusResponse>(body, json::Members::Lenient));
}

// POST /artifacts/prepare and its polls (salvaged), then the snapshot.
void artifactJob(std::string_view body) {
  ArtifactPrepareResponse job;
  if (json::decodeInto(body, job, json::Members::Lenient)) {
    showPreparation(runtimeImageProgress(image(), job));
  }
}

// A failing artifact job answer: its job record when the whole body is one.
void artifactJobFailure(std::string_view body) {
  const Result<ArtifactPrepareResponse> job =
      json::decode<ArtifactPrepareResponse>(body, json::Members::Lenient, json::Extent::WholeText);
  if (job) {
    static_cast<void>(trimSpace(job->error));
    static_cast<void>(trimSpace(job->message));
  }
}

// POST /devices/{sn}/images/load and its polls, then the snapshot.
void imageLoadJob(std::string_view body) {
  const Result<ImageLoadResponse> job =
      json::decode<ImageLoadResponse>(body, json::Members::Lenient);
  if (job) {
    showPreparation(imageLoadProgress(image(), *job));
  }
}

// POST /devices/{sn}/images/cleanup.
void imageCleanup(std::string_view body) {
  static_cast<void>(json::decode<ImageCleanupResponse>(body, json::Members::Lenient));
}

// GET /devices/{sn}/services/progress, then the record's stage and percent.
void serviceProgress(std::string_view body) {
  const Result<HostServiceDeployStatus> status =
      json::decode<HostServiceDeployStatus>(body, json::Members::Lenient);
  if (!status) {
    return;
  }
  const StageProgress shown = deploymentServiceStageMessage(*status);
  require(shown.progress >= 0 && shown.progress <= 99, "a running start shows 0-99");
  require(isPercent(shown.phaseProgress), "phase percent within 0-100");
  require(isPercent(aggregatePhaseProgress(shown.stage, status->progress)),
          "phase percent of an overall figure within 0-100");
}

// POST /devices/{sn}/services/health.
void healthProbe(std::string_view body) {
  static_cast<void>(json::decode<HealthResponse>(body, json::Members::Lenient));
}

// The body of any failing answer, as the text users see.
void errorBody(std::string_view body) {
  const Error error = hostResponseError("502 Bad Gateway", body);
  require(!error.text.empty(), "a failing answer always has a text");
}

using Decoder = void (*)(std::string_view body);

// The seed files' names start with the index.
constexpr std::array<Decoder, 13> kDecoders = {
    devices,             // 0
    processStatus,       // 1
    deviceResources,     // 2
    serviceResources,    // 3
    capabilities,        // 4
    imageStatus,         // 5
    artifactJob,         // 6
    artifactJobFailure,  // 7
    imageLoadJob,        // 8
    imageCleanup,        // 9
    serviceProgress,     // 10
    healthProbe,         // 11
    errorBody,           // 12
};

}  // namespace
}  // namespace nbx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const auto& decoders = nbx::fuzz::kDecoders;
  decoders[data[0] % decoders.size()](nbx::fuzz::asText(data + 1, size - 1));
  return 0;
}
