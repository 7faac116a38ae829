// The pod routes of the web interface: the user's pods with their readiness,
// and the pre-deployment check (services to replace or protect, memory left)
// of one pod. Each action answers with the status and JSON body the interface
// expects.
//
// Thread rule: every action is safe from any thread at once; bridge calls
// happen outside the record store's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "nbx/api/api_reply.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/records/device_cache.h"
#include "nbx/records/record_store.h"

namespace nbx {

class PodsAPI {
 public:
  PodsAPI(const HostBridge& bridge, RecordStore& state, DeviceCache& devices);
  PodsAPI(const PodsAPI&) = delete;
  PodsAPI& operator=(const PodsAPI&) = delete;

  // The pods of `identity` from the bridge, each with its modelReady flag; a
  // bridge failure answers the last list the user saw, or 502 without one.
  ApiReply devices(const Context& ctx, const std::string& identity);

  // The check of pod `serialNumber` (trimmed; 400 when blank) for a model
  // with `contextLength` (its parse error answers 400): always 200, with the
  // bridge's failure as the answer's error.
  ApiReply requirements(const Context& ctx, const std::string& identity,
                        std::string_view serialNumber, const Result<std::int64_t>& contextLength);

 private:
  const HostBridge& bridge_;
  RecordStore& state_;
  DeviceCache& devices_;
};

}  // namespace nbx
