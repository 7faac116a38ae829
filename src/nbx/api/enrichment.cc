#include "nbx/api/enrichment.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrent.h"
#include "nbx/catalog/model.h"
#include "nbx/catalog/runtime_image.h"

namespace nbx {

namespace {

// The live figures of the listed pods: one answer (nullopt when the host
// could not give it) per pod and kind.
struct PodFigures {
  std::map<std::string, std::optional<HostServiceResourceUsage>> serviceUsage;
  std::map<std::string, std::optional<HostDeviceResources>> podResources;
  std::map<std::string, std::optional<HostProcessStatus>> processes;
};

// Pods asked at once at most, each for all its figures side by side: the
// listing waits about as long as the slowest pod, without opening dozens of
// connections on a big household.
constexpr std::size_t kMaxPodsInFlight = 8;

// The queries of one listing, by pod.
using PodQueries = std::map<std::string, std::vector<std::function<void()>>>;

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

// Adds one query per entry of `answers`, which `fetch` fills in.
template <class T, class Fetch>
void addQueries(PodQueries& queries, std::map<std::string, std::optional<T>>& answers,
                const Fetch& fetch) {
  for (auto& [serial, answer] : answers) {
    queries[serial].emplace_back(
        [fetch, &serial = serial, &answer = answer] { answer = answered(fetch(serial)); });
  }
}

// Asks every query the records need: the disk figures of each pod, and the
// memory figures of each pod with a record that is not stopped. Each query
// fills its own entry of maps whose shape is fixed before the calls start.
PodFigures askPods(const Context& ctx, const HostBridge& bridge,
                   const std::vector<DeploymentRecord>& records, const std::string& user) {
  PodFigures figures;
  for (const DeploymentRecord& r : records) {
    figures.serviceUsage.try_emplace(r.SerialNumber);
    if (r.Status != DeploymentStatus::Stopped) {
      figures.podResources.try_emplace(r.SerialNumber);
      figures.processes.try_emplace(r.SerialNumber);
    }
  }
  PodQueries queries;
  addQueries(queries, figures.serviceUsage, [&](const std::string& serial) {
    return bridge.fetchServiceResources(ctx, serial, user);
  });
  addQueries(queries, figures.podResources, [&](const std::string& serial) {
    return bridge.fetchDeviceResources(ctx, serial, user);
  });
  addQueries(queries, figures.processes, [&](const std::string& serial) {
    return bridge.fetchProcessStatus(ctx, serial, user);
  });
  std::vector<const std::vector<std::function<void()>>*> pods;
  for (const auto& [serial, ofPod] : queries) {
    pods.push_back(&ofPod);
  }
  forEachConcurrently(pods.size(), kMaxPodsInFlight, [&](std::size_t pod) {
    const std::vector<std::function<void()>>& ofPod = *pods[pod];
    forEachConcurrently(ofPod.size(), ofPod.size(), [&](std::size_t i) { ofPod[i](); });
  });
  return figures;
}

}  // namespace

void enrichDeploymentRecords(const Context& ctx, const HostBridge& bridge,
                             std::vector<DeploymentRecord>& records, std::string_view userID,
                             std::string_view apiKey) {
  const PodFigures figures = askPods(ctx, bridge, records, std::string(userID));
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
    if (const auto& usage = figures.serviceUsage.at(r.SerialNumber);
        usage && usage->diskUsageBytes > 0) {
      r.DiskUsageBytes = usage->diskUsageBytes;
      r.ReclaimableBytes = usage->reclaimableBytes;
      r.DiskUsageEstimated = usage->estimated;
    }
    if (r.Status == DeploymentStatus::Stopped) {
      r.MemoryUsageBytes = 0;
      continue;
    }
    const auto& pod = figures.podResources.at(r.SerialNumber);
    const std::int64_t used =
        pod ? std::max<std::int64_t>(std::max(pod->memoryUsedBytes, pod->vramUsedBytes), 0) : 0;
    const auto& status = figures.processes.at(r.SerialNumber);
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
