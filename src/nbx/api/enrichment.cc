#include "nbx/api/enrichment.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "nbx/catalog/model.h"
#include "nbx/catalog/runtime_image.h"

namespace nbx {

namespace {

// One kind of query per pod, asked at most once; a failure is remembered as
// nullopt so it is not asked again.
template <class T>
class PerPod {
 public:
  explicit PerPod(std::function<std::optional<T>(const std::string&)> ask) : ask_(std::move(ask)) {}

  const std::optional<T>& get(const std::string& serial) {
    auto found = answers_.find(serial);
    if (found == answers_.end()) {
      found = answers_.emplace(serial, ask_(serial)).first;
    }
    return found->second;
  }

 private:
  std::function<std::optional<T>(const std::string&)> ask_;
  std::map<std::string, std::optional<T>> answers_;
};

template <class T>
std::optional<T> answered(Salvaged<T> salvaged) {
  if (salvaged.error) {
    return std::nullopt;
  }
  return std::move(salvaged.value);
}

template <class T>
std::optional<T> answered(Result<T> result) {
  if (!result) {
    return std::nullopt;
  }
  return *std::move(result);
}

void fillIdentity(std::string& field, std::string_view current) {
  if (field.empty()) {
    field = current;
  }
}

}  // namespace

void enrichDeploymentRecords(const Context& ctx, const HostBridge& bridge,
                             std::vector<DeploymentRecord>& records, std::string_view userID,
                             std::string_view apiKey) {
  const std::string user(userID);
  PerPod<HostServiceResourceUsage> serviceUsage([&](const std::string& serial) {
    return answered(bridge.fetchServiceResources(ctx, serial, user));
  });
  PerPod<HostDeviceResources> podResources([&](const std::string& serial) {
    return answered(bridge.fetchDeviceResources(ctx, serial, user));
  });
  PerPod<HostProcessStatus> processes([&](const std::string& serial) {
    return answered(bridge.fetchProcessStatus(ctx, serial, user));
  });
  const std::int64_t archiveSize = runtimeImageDescriptor().size;
  for (DeploymentRecord& r : records) {
    fillIdentity(r.ModelName, kModelName);
    fillIdentity(r.ModelVersion, kModelVersion);
    fillIdentity(r.ModelID, kServedModelId);
    fillIdentity(r.APIKey, apiKey);
    if (r.DiskUsageBytes <= 0) {
      r.DiskUsageBytes = archiveSize;
      r.ReclaimableBytes = archiveSize;
      r.DiskUsageEstimated = true;
    }
    if (const auto& usage = serviceUsage.get(r.SerialNumber); usage && usage->diskUsageBytes > 0) {
      r.DiskUsageBytes = usage->diskUsageBytes;
      r.ReclaimableBytes = usage->reclaimableBytes;
      r.DiskUsageEstimated = usage->estimated;
    }
    if (r.Status == kStatusStopped) {
      r.MemoryUsageBytes = 0;
      continue;
    }
    const auto& pod = podResources.get(r.SerialNumber);
    const std::int64_t used =
        pod ? std::max<std::int64_t>(std::max(pod->memoryUsedBytes, pod->vramUsedBytes), 0) : 0;
    const auto& status = processes.get(r.SerialNumber);
    if (!status) {
      if (used > 0) {
        r.MemoryUsageBytes = static_cast<std::uint64_t>(used);
      }
      continue;
    }
    if (const auto service = status->services.find(std::string(kModelServiceId));
        service != status->services.end()) {
      r.MemoryUsageBytes = service->second.memoryUsage;
    }
    const auto usedBytes = static_cast<std::uint64_t>(used);
    // The service's own figure unless the pod uses more than twice as much
    // (2·m < used, written so that it cannot overflow).
    if (used > 0 && (r.MemoryUsageBytes == 0 || r.MemoryUsageBytes < (usedBytes + 1) / 2)) {
      r.MemoryUsageBytes = usedBytes;
    }
  }
}

}  // namespace nbx
