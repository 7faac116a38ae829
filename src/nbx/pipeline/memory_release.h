// The proof that a stop of the model service freed the pod's GPU: after the
// stop, the pod's figures are asked until the service holds no memory, and
// one line on the record says what was found.
//
// Thread rule: a free function on the calling thread; the record is changed
// only through the record store.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/records/record_store.h"

namespace nbx {

// How often the pod's figures are asked after a stop, and for how long.
inline constexpr std::chrono::seconds kMemoryCheckInterval{2};
inline constexpr std::chrono::seconds kMemoryCheckLimit{30};

// The run whose model service was stopped: its record, pod, user, and the
// start of that run.
struct StoppedRun {
  std::string id;
  std::string serial;
  std::string userID;
  Time startedAt;
};
StoppedRun stoppedRunOf(const DeploymentRecord& record);

// Asks the pod's process status every kMemoryCheckInterval, for at most
// kMemoryCheckLimit on `ctx`'s clock, until the model service holds no
// memory, then logs on the record the pod's available and total memory
// ("显存已释放：…"); or the memory the service still holds ("显存仍被占用：…");
// or why the figures could not be read ("无法确认显存：…"). Transient failures
// are asked again until the limit. Nothing is written when `ctx` ends first,
// or once the record no longer shows the stopped run (it started again):
// the service that runs then is not the one that was stopped.
void confirmMemoryReleased(const Context& ctx, const HostBridge& bridge, RecordStore& state,
                           const StoppedRun& stopped);

}  // namespace nbx
