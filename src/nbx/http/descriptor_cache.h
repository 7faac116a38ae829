// The descriptor endpoint's answer, built once and reused while the runtime
// image overrides in the environment stay the same: the descriptor is the
// same for every user, so only a changed override calls for a new one.
//
// Thread rule: answer() may run on many threads at once. Owned by the front.
#pragma once

#include <memory>

#include "base/mutex.h"
#include "nbx/api/api_reply.h"
#include "nbx/catalog/runtime_image.h"

namespace nbx {

class DescriptorCache {
 public:
  DescriptorCache() = default;
  DescriptorCache(const DescriptorCache&) = delete;
  DescriptorCache& operator=(const DescriptorCache&) = delete;

  // The descriptor (200) for the overrides set now, or a 500 error naming the
  // failed check when they describe an invalid image. Reads the overrides at
  // every call and builds a new answer only when one differs from those the
  // last answer was built from.
  ApiReply answer() EXCLUDES(mu_);

 private:
  struct Entry {
    RuntimeImageOverrides overrides;  // what `reply` was built from
    ApiReply reply;
  };

  // Guards the pointer to the last answer built. Held only to copy or swap
  // the pointer: the answer itself never changes once built, so it is read
  // and copied without the lock.
  Mutex mu_;
  std::shared_ptr<const Entry> last_ GUARDED_BY(mu_);
};

}  // namespace nbx
