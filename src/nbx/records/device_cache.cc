/*
 * Holds one device list per identity behind a reader-writer lock: lookups share it, a replacement
 * takes it alone. Results are copies, so a later replace cannot invalidate them.
 */
#include "nbx/records/device_cache.h"

#include <utility>

namespace nbx {

std::optional<Device> DeviceCache::find(std::string_view serial, std::string_view identity) const {
  ReaderLock lock(mu_);
  const auto cached = lists_.find(identity);
  if (cached == lists_.end()) {
    return std::nullopt;
  }
  for (const Device& device : cached->second) {
    if (device.serialNumber == serial) {
      return device;
    }
  }
  // Same answer as for an identity without a list; only list() tells the two apart.
  return std::nullopt;
}

std::optional<std::vector<Device>> DeviceCache::list(std::string_view identity) const {
  ReaderLock lock(mu_);
  const auto cached = lists_.find(identity);
  if (cached == lists_.end()) {
    return std::nullopt;
  }
  return cached->second;
}

void DeviceCache::replace(std::string_view identity, std::vector<Device> list) {
  WriterLock lock(mu_);
  lists_.insert_or_assign(std::string(identity), std::move(list));
}

}  // namespace nbx
