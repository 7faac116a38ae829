// Every call the service makes to the host app's bridge: addressing, headers,
// clients, accepted statuses and the failure texts of each endpoint. Knows
// nothing of records or locks.
//
// Thread rule: immutable after construction; calls may run on any number of
// threads at once. Every call takes the caller's token first and sends the
// caller's identity (blank: no identity header).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "nbx/bridge/records.h"

namespace nbx {

// An answer together with the error met while getting it; `value` holds what
// could be decoded or salvaged from a failing answer.
template <class T>
struct Salvaged {
  T value;
  std::optional<Error> error;
};

// The most of a bridge answer's body the service reads. Far above any real
// answer; it bounds what a broken bridge can make the service hold.
inline constexpr std::size_t kAnswerBodyLimit = 8 << 20;
// The part of a failing answer's body its error text is taken from.
inline constexpr std::size_t kErrorBodyLimit = 1 << 20;
inline constexpr std::size_t kImageStatusBodyLimit = 16 << 10;

class HostBridge {
 public:
  // `backendURL` without trailing "/"; endpoints live under "/model-host/v1".
  explicit HostBridge(std::string backendURL);
  HostBridge(const HostBridge&) = delete;
  HostBridge& operator=(const HostBridge&) = delete;

  // Queries, status polls and short commands.
  const HttpClient client{std::chrono::seconds(20)};
  // Process stops and image cleanup on a pod.
  const HttpClient stopClient{std::chrono::seconds(120)};
  // Loading the runtime image and deploying the model service.
  const HttpClient deploymentClient{std::chrono::hours(6)};

  // One request: JSON body when given, "Content-Type: application/json"
  // always, the identity header when the identity is not blank. Any status
  // is an answer; transport failures come back as the client's error. At
  // most `bodyLimit` bytes of the body are read: a longer 2xx answer fails
  // ("bridge answer for GET /model-host/v1/devices: body larger than 8 MiB"),
  // a longer answer of another status keeps its first `bodyLimit` bytes.
  Result<HttpClientResponse> doJSONWithClient(const Context& ctx, const HttpClient& http,
                                              std::string_view method, std::string_view path,
                                              std::optional<std::string> body,
                                              std::string_view identity,
                                              std::size_t bodyLimit = kAnswerBodyLimit) const;

  // POST of `body`; 2xx succeeds and returns the answer's body, any other
  // status fails with hostResponseError of up to 1 MiB of it.
  Result<std::string> postHostJSONWithClient(const Context& ctx, const HttpClient& http,
                                             std::string_view path, std::optional<std::string> body,
                                             std::string_view identity) const;

  // GET /devices.
  Result<std::vector<HostDevice>> fetchHostDevices(const Context& ctx,
                                                   std::string_view identity) const;
  // GET /devices/{sn}/process/status; a body that fails to decode returns
  // what was decoded with the error.
  Salvaged<HostProcessStatus> fetchProcessStatus(const Context& ctx, std::string_view serial,
                                                 std::string_view identity) const;
  // GET /devices/{sn}/resources.
  Result<HostDeviceResources> fetchDeviceResources(const Context& ctx, std::string_view serial,
                                                   std::string_view identity) const;
  // GET /devices/{sn}/services/{svc}/resources for the model service.
  Salvaged<HostServiceResourceUsage> fetchServiceResources(const Context& ctx,
                                                           std::string_view serial,
                                                           std::string_view identity) const;
  // GET /capabilities: succeeds only with the aria2 downloader and the
  // artifactDownload capability.
  Result<void> requireAria2Downloader(const Context& ctx, std::string_view identity) const;
  // GET /capabilities: succeeds only when the host can stop single services.
  Result<void> requireSelectiveProcessStop(const Context& ctx, std::string_view identity) const;
  // POST /devices/{sn}/images/status. nullopt when the image cannot be
  // confirmed (any other failure or status); an error when `ctx` has fired
  // or the failure is transient.
  Result<std::optional<ImageStatusResponse>> fetchImageStatus(const Context& ctx,
                                                              std::string_view serial,
                                                              const ImageStatusRequest& request,
                                                              std::string_view identity) const;
  // POST /artifacts/prepare; 200 and 202 succeed. A failing answer's job
  // record is salvaged beside the error.
  Salvaged<ArtifactPrepareResponse> requestArtifactPreparation(
      const Context& ctx, const ArtifactPrepareRequest& request, std::string_view identity) const;
  // GET /artifacts/prepare/{job}.
  Salvaged<ArtifactPrepareResponse> fetchArtifactPreparation(const Context& ctx,
                                                             std::string_view job,
                                                             std::string_view identity) const;
  // POST /artifacts/prepare/{job}/cancel.
  Result<ArtifactPrepareResponse> postArtifactPreparationCancel(const Context& ctx,
                                                                std::string_view job,
                                                                std::string_view identity) const;
  // POST /devices/{sn}/images/load with the deployment client; 2xx
  // succeeds. A failing answer's job record is salvaged beside the error.
  Salvaged<ImageLoadResponse> requestImageLoad(const Context& ctx, std::string_view serial,
                                               const ImageLoadRequest& request,
                                               std::string_view identity) const;
  // GET /devices/{sn}/images/load/{job}.
  Result<ImageLoadResponse> fetchImageLoad(const Context& ctx, std::string_view serial,
                                           std::string_view job, std::string_view identity) const;
  // POST /devices/{sn}/images/load/{job}/cancel.
  Result<ImageLoadResponse> postImageLoadCancel(const Context& ctx, std::string_view serial,
                                                std::string_view job,
                                                std::string_view identity) const;
  // POST /devices/{sn}/images/cleanup with the stop client.
  Result<ImageCleanupResponse> cleanupImages(const Context& ctx, std::string_view serial,
                                             std::string_view identity) const;
  // POST /devices/{sn}/services/deploy with the deployment client; the
  // answer's body is not read.
  Result<void> deployService(const Context& ctx, std::string_view serial,
                             const DeployServiceRequest& request, std::string_view identity) const;
  // GET /devices/{sn}/services/progress?serviceId=<model service>.
  Result<HostServiceDeployStatus> fetchServiceDeployProgress(const Context& ctx,
                                                             std::string_view serial,
                                                             std::string_view identity) const;
  // POST /devices/{sn}/services/health.
  Result<HealthResponse> probeServiceHealth(const Context& ctx, std::string_view serial,
                                            const HealthRequest& request,
                                            std::string_view identity) const;
  // POST /devices/{sn}/process/stop with the stop client; the answer's body
  // is not read.
  Result<void> stopProcesses(const Context& ctx, std::string_view serial,
                             const ProcessStopRequest& request, std::string_view identity) const;
  // stopProcesses for the model service alone.
  Result<void> stopModelService(const Context& ctx, std::string_view serial,
                                std::string_view identity) const;
  // DELETE /devices/{sn}/services/{svc} for the model service.
  Result<void> removeService(const Context& ctx, std::string_view serial,
                             std::string_view identity) const;

 private:
  // A bodyless request on the default client that accepts only 200; other
  // statuses fail with `failure` formatted with the status line and, when it
  // has a second "{}", the trimmed body.
  Result<HttpClientResponse> callOK(const Context& ctx, std::string_view method,
                                    std::string_view path, std::string_view identity,
                                    std::string_view failure) const;
  template <class T>
  Result<T> postForRecord(const Context& ctx, const HttpClient& http, std::string_view path,
                          std::optional<std::string> body, std::string_view identity) const;

  std::string backendURL_;
};

}  // namespace nbx
