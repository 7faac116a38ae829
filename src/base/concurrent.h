// Runs a batch of independent calls side by side, a bounded number at a time,
// and waits for all of them.
//
// Thread rule: `work` runs on the caller's thread and on helper threads at
// once; each call must touch only its own slot of shared data.
#pragma once

#include <cstddef>
#include <functional>

namespace nbx {

// Calls work(0) … work(count - 1), at most `maxInFlight` (at least 1) at a
// time, on the caller's thread and helper threads; returns when every call
// has returned. When no helper thread can be started the caller's thread does
// the rest alone. The first exception a call throws is rethrown here after
// every call has ended.
void forEachConcurrently(std::size_t count, std::size_t maxInFlight,
                         const std::function<void(std::size_t)>& work);

}  // namespace nbx
