// The device part of Server: the user's pods, their cache and their
// resolution for deployments.
#include <mutex>
#include <shared_mutex>

#include "nbx/http/respond.h"
#include "nbx/server.h"

namespace nbx {

Result<std::vector<Device>> Server::fetchDevices(const Context& ctx, std::string_view identity) {
  Result<std::vector<HostDevice>> hostDevices = bridge.fetchHostDevices(ctx, identity);
  if (!hostDevices) {
    return fail(std::move(hostDevices).error());
  }
  std::vector<Device> supported;
  for (const HostDevice& device : *hostDevices) {
    if (isSupportedDevice(device)) {
      supported.push_back(deviceFromHost(device));
    }
  }
  return supported;
}

bool Server::hasSuccessfulDeployment(std::string_view serial, std::string_view identity) {
  std::shared_lock lock(mu);
  for (const auto& [id, record] : records) {
    if (record.SerialNumber == serial && record.UserID == identity &&
        (record.Status == kStatusSucceeded || record.Status == kStatusStopped)) {
      return true;
    }
  }
  return false;
}

void Server::refreshModelReady(std::vector<Device>& list, std::string_view identity) {
  for (Device& device : list) {
    device.modelReady = hasSuccessfulDeployment(device.serialNumber, identity);
  }
}

std::optional<Device> Server::findDevice(std::string_view serial, std::string_view identity) {
  std::shared_lock lock(mu);
  const auto cached = devices.find(std::string(identity));
  if (cached == devices.end()) {
    return std::nullopt;
  }
  for (const Device& device : cached->second) {
    if (device.serialNumber == serial) {
      return device;
    }
  }
  return std::nullopt;
}

void Server::listDevices(const HttpRequest& request, HttpResponse& response) {
  const std::string identity = requestUserID(request);
  if (identity.empty()) {
    writeError(response, 401, kIdentityRequired);
    return;
  }
  Result<std::vector<Device>> fetched = fetchDevices(request.context, identity);
  std::vector<Device> list;
  if (fetched) {
    list = *std::move(fetched);
  } else {
    // A bridge failure is hidden behind the last list the user saw, if any.
    std::shared_lock lock(mu);
    const auto cached = devices.find(identity);
    if (cached == devices.end() || cached->second.empty()) {
      lock.unlock();
      writeError(response, 502, fetched.error().text);
      return;
    }
    list = cached->second;
  }
  refreshModelReady(list, identity);
  {
    std::unique_lock lock(mu);
    devices[identity] = list;
    for (auto& [id, record] : records) {
      if (record.UserID != identity ||
          (record.Status != kStatusSucceeded && record.Status != kStatusStopped)) {
        continue;
      }
      for (const Device& device : list) {
        if (device.serialNumber == record.SerialNumber) {
          record.Accessible = device.online;
          break;
        }
      }
    }
    [[maybe_unused]] const Result<void> flushed = flushLocked();  // the next write carries it
  }
  writeJSONText(response, 200, json::encodeArray(list));
}

std::expected<std::vector<Device>, StatusError> Server::resolveDeploymentDevices(
    const Context& ctx, std::string_view identity, const std::vector<std::string>& serials) {
  std::vector<std::optional<Device>> found;
  bool anyMissing = false;
  for (const std::string& serial : serials) {
    found.push_back(findDevice(serial, identity));
    anyMissing = anyMissing || !found.back();
  }
  if (anyMissing) {
    // One refresh serves every missing pod.
    Result<std::vector<Device>> fetched = fetchDevices(ctx, identity);
    if (!fetched) {
      return std::unexpected(
          StatusError{502, wrap(std::move(fetched).error(), "刷新已绑定算力舱失败")});
    }
    {
      std::unique_lock lock(mu);
      devices[std::string(identity)] = *fetched;
    }
    for (std::size_t i = 0; i < serials.size(); ++i) {
      found[i] = findDevice(serials[i], identity);
    }
  }
  std::vector<Device> resolved;
  for (std::size_t i = 0; i < serials.size(); ++i) {
    if (!found[i]) {
      return std::unexpected(StatusError{404, errorf("算力舱 {} 未绑定或不受支持", serials[i])});
    }
    if (!found[i]->online) {
      return std::unexpected(
          StatusError{409, errorf("算力舱 {} 当前离线", found[i]->NameOrSerial())});
    }
    resolved.push_back(*found[i]);
  }
  return resolved;
}

Result<Device> Server::resolveDeploymentDevice(const Context& ctx, std::string_view identity,
                                               std::string_view serial) {
  auto resolved = resolveDeploymentDevices(ctx, identity, {std::string(serial)});
  if (!resolved) {
    return fail(std::move(resolved).error().error);
  }
  Device device = std::move(resolved->front());
  if (!hasUsableLANAddress(device)) {
    return fail(errorf("算力舱没有可用 LAN IP"));
  }
  return device;
}

}  // namespace nbx
