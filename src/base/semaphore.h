// A semaphore with one permit whose wait a cancellation token can end: it
// admits one holder at a time and hands the permit back when the holder's
// SemaphoreSlot goes.
//
// Thread rule: safe from any thread. The semaphore must outlive every slot.
#pragma once

#include <cstdint>
#include <map>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace nbx {

class BinarySemaphore;

// The held permit; released when it goes (or is moved from and then goes).
class [[nodiscard]] SemaphoreSlot {
 public:
  SemaphoreSlot(SemaphoreSlot&& other) noexcept;
  SemaphoreSlot& operator=(SemaphoreSlot&&) = delete;
  SemaphoreSlot(const SemaphoreSlot&) = delete;
  SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;
  ~SemaphoreSlot();

 private:
  friend class BinarySemaphore;
  explicit SemaphoreSlot(BinarySemaphore* owner) : owner_(owner) {}
  BinarySemaphore* owner_;  // null once moved from
};

class BinarySemaphore {
 public:
  BinarySemaphore() = default;
  BinarySemaphore(const BinarySemaphore&) = delete;
  BinarySemaphore& operator=(const BinarySemaphore&) = delete;

  // Waits for the permit. The token's error when it fires (or its deadline
  // passes) first, also when the permit comes free at the same moment.
  Result<SemaphoreSlot> acquire(const Context& ctx) EXCLUDES(mu_);

 private:
  friend class SemaphoreSlot;
  // Frees the permit and wakes the waiters, after releasing mu_.
  void release() EXCLUDES(mu_);

  // Guards the permit and the waiters. Never held while a waiter is woken.
  Mutex mu_;
  bool taken_ GUARDED_BY(mu_) = false;
  // Waiter → the function that ends its wait.
  std::map<std::uint64_t, Context::CancelFn> waiters_ GUARDED_BY(mu_);
  std::uint64_t lastWaiter_ GUARDED_BY(mu_) = 0;
};

}  // namespace nbx
