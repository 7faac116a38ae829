// Runs code that waits on a ManualClock to its end: the code runs on its own
// thread, and each time it waits for a time still to come, the clock moves
// forward by one step. No real time passes for the waits themselves.
#pragma once

#include <chrono>
#include <future>
#include <utility>

#include "base/clock.h"

namespace nbx::testing {

template <class Work>
auto runOnManualClock(ManualClock& clock, Clock::Duration step, Work work) {
  auto result = std::async(std::launch::async, std::move(work));
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock.waitForWaiters(1, std::chrono::milliseconds(5))) {
      clock.advance(step);
    }
  }
  return result.get();
}

}  // namespace nbx::testing
