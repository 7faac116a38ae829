/*
 * Turns requested serials into devices in two passes: look each one up in the cache, refresh the
 * cache at most once if a lookup missed, then check each result. The single-pod function runs the
 * same path with a one-element list and adds the address check.
 */
#include "nbx/devices/device_resolution.h"

#include <optional>

#include "nbx/devices/devices.h"

namespace nbx {

std::expected<std::vector<Device>, DeviceResolutionError> resolveDeploymentDevices(
    const Context& ctx, const HostBridge& bridge, DeviceCache& devices, std::string_view identity,
    const std::vector<std::string>& serials) {
  // Slot i belongs to serials[i], which keeps the request's order and repeats a device when its
  // serial is repeated.
  std::vector<std::optional<Device>> found;
  bool anyMissing = false;
  for (const std::string& serial : serials) {
    found.push_back(devices.find(serial, identity));
    anyMissing = anyMissing || !found.back();
  }
  if (anyMissing) {
    // One refresh serves every missing pod.
    Result<std::vector<Device>> fetched = fetchDevices(ctx, bridge, identity);
    if (!fetched) {
      return std::unexpected(
          DeviceResolutionError{DeviceResolutionError::Kind::RefreshFailed,
                                wrap(std::move(fetched).error(), "刷新已绑定算力舱失败")});
    }
    // The cache must be replaced before the second lookup. That lookup covers every serial, so
    // pods found earlier also get their fresh online state.
    devices.replace(identity, *std::move(fetched));
    for (std::size_t i = 0; i < serials.size(); ++i) {
      found[i] = devices.find(serials[i], identity);
    }
  }
  std::vector<Device> resolved;
  for (std::size_t i = 0; i < serials.size(); ++i) {
    // The first bad serial in request order decides the error; no partial list is returned.
    if (!found[i]) {
      return std::unexpected(DeviceResolutionError{
          DeviceResolutionError::Kind::NotBound, errorf("算力舱 {} 未绑定或不受支持", serials[i])});
    }
    if (!found[i]->online) {
      return std::unexpected(
          DeviceResolutionError{DeviceResolutionError::Kind::Offline,
                                errorf("算力舱 {} 当前离线", found[i]->NameOrSerial())});
    }
    resolved.push_back(*found[i]);
  }
  return resolved;
}

Result<Device> resolveDeploymentDevice(const Context& ctx, const HostBridge& bridge,
                                       DeviceCache& devices, std::string_view identity,
                                       std::string_view serial) {
  auto resolved = resolveDeploymentDevices(ctx, bridge, devices, identity, {std::string(serial)});
  if (!resolved) {
    return fail(std::move(resolved).error().error);
  }
  // One serial went in, so success means exactly one device and front() is valid.
  Device device = std::move(resolved->front());
  if (!hasUsableLANAddress(device)) {
    return fail(errorf("算力舱没有可用 LAN IP"));
  }
  return device;
}

}  // namespace nbx
