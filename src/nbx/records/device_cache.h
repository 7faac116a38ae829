// The device list last fetched for each user identity, so that a request can
// find a pod without asking the host again.
//
// Thread rule: every method is safe from any thread and takes mu_ itself.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "nbx/records/device.h"

namespace nbx {

class DeviceCache {
 public:
  DeviceCache() = default;
  DeviceCache(const DeviceCache&) = delete;
  DeviceCache& operator=(const DeviceCache&) = delete;

  // A copy of the pod from the identity's list.
  std::optional<Device> find(std::string_view serial, std::string_view identity) const
      EXCLUDES(mu_);
  // The identity's list; nullopt before the first fetch.
  std::optional<std::vector<Device>> list(std::string_view identity) const EXCLUDES(mu_);
  // Replaces the identity's list.
  void replace(std::string_view identity, std::vector<Device> list) EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::vector<Device>, std::less<>> lists_ GUARDED_BY(mu_);
};

}  // namespace nbx
