#include "nbx/http/descriptor_cache.h"

#include <utility>

#include "nbx/catalog/descriptor.h"

namespace nbx {

namespace {

ApiReply buildAnswer(const RuntimeImageOverrides& overrides) {
  const RuntimeImageDescriptor image = runtimeImageDescriptor(overrides);
  if (Result<void> valid = validateRuntimeImageDescriptor(image); !valid) {
    return errorReply(500,
                      wrap(std::move(valid).error(), "runtime image metadata is invalid").text);
  }
  return jsonReply(200, buildDescriptor(image));
}

}  // namespace

ApiReply DescriptorCache::answer() {
  RuntimeImageOverrides overrides = runtimeImageOverrides();
  {
    MutexLock lock(mu_);
    if (last_ && last_->overrides == overrides) {
      return last_->reply;
    }
  }
  // Built without the lock, so requests that match the last answer never wait
  // for a rebuild. Racing rebuilds each store an answer together with the
  // overrides it came from, so whichever is kept stays correct.
  ApiReply reply = buildAnswer(overrides);
  MutexLock lock(mu_);
  last_ = Entry{.overrides = std::move(overrides), .reply = reply};
  return reply;
}

}  // namespace nbx
