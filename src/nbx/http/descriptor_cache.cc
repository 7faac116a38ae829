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
  std::shared_ptr<const Entry> last;
  {
    MutexLock lock(mu_);
    last = last_;
  }
  if (last && last->overrides == overrides) {
    return last->reply;
  }
  // Racing rebuilds each store an answer together with the overrides it came
  // from, so whichever is kept stays correct.
  ApiReply reply = buildAnswer(overrides);
  auto built = std::make_shared<const Entry>(
      Entry{.overrides = std::move(overrides), .reply = std::move(reply)});
  MutexLock lock(mu_);
  last_ = built;
  return built->reply;
}

}  // namespace nbx
