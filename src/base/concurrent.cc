/*
 * Shares out the indices below count through one atomic counter, from which the caller and its
 * helpers each claim the next. A throwing call does not stop the others.
 */
#include "base/concurrent.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace nbx {

void forEachConcurrently(std::size_t count, std::size_t maxInFlight,
                         const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next = 0;
  std::mutex failureMu;
  std::exception_ptr failure;
  const auto drain = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        work(i);
      } catch (...) {
        const std::lock_guard lock(failureMu);
        if (!failure) {
          failure = std::current_exception();
        }
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    // The caller is a worker too: maxInFlight 4 with count 10 starts three helpers, and count 0
    // starts none.
    const std::size_t wanted = std::min(std::max<std::size_t>(maxInFlight, 1), count);
    try {
      while (helpers.size() + 1 < wanted) {
        helpers.emplace_back(drain);
      }
    } catch (const std::system_error&) {
      // Out of threads: fewer calls run at once.
    }
    drain();
  }  // the helpers are joined here
  // Read without failureMu, since no helper is left to write it.
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace nbx
