#include "base/semaphore.h"

#include <utility>
#include <vector>

namespace nbx {

SemaphoreSlot::SemaphoreSlot(SemaphoreSlot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)) {}

SemaphoreSlot::~SemaphoreSlot() {
  if (owner_ != nullptr) {
    owner_->release();
  }
}

Result<SemaphoreSlot> BinarySemaphore::acquire(const Context& ctx) {
  // A wait is a sleep on the token's clock that a release ends early; after
  // each wake-up the permit is tried again.
  constexpr auto kLongestSleep = std::chrono::hours(1);
  for (;;) {
    if (std::optional<Error> reason = ctx.err()) {
      return fail(*std::move(reason));
    }
    auto [wake, endWait] = ctx.withCancel();
    std::uint64_t waiter = 0;
    {
      MutexLock lock(mu_);
      if (!taken_) {
        taken_ = true;
        return SemaphoreSlot(this);
      }
      waiter = ++lastWaiter_;
      waiters_.emplace(waiter, std::move(endWait));
    }
    wake.sleepFor(kLongestSleep).ignoreError();  // why it ended is read from `ctx` above
    MutexLock lock(mu_);
    waiters_.erase(waiter);
  }
}

void BinarySemaphore::release() {
  std::vector<Context::CancelFn> wakes;
  {
    MutexLock lock(mu_);
    taken_ = false;
    for (const auto& [waiter, endWait] : waiters_) {
      wakes.push_back(endWait);
    }
  }
  for (const Context::CancelFn& endWait : wakes) {
    endWait();
  }
}

}  // namespace nbx
