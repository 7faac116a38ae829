/*
 * Composes the runtime image name from build constants and compares a mode id exactly with the
 * known ones; text matching none still gets the larger sequence limit from MaxNumSeqs().
 */
#include "nbx/catalog/deployment_mode.h"

#include <fmt/core.h>

#include "nbx/build_settings.h"
#include "nbx/catalog/model.h"

namespace nbx {

std::string runtimeImageReference() {
  return fmt::format("{}/{}/{}:{}", build::kRegistryHost, build::kRegistryNamespace,
                     kRuntimeImageRepository, kRuntimeImageTag);
}

bool DeploymentMode::Valid() const {
  return id_ == kModeSingleStream || id_ == kModeMultiConcurrency || id_ == kModeCustom;
}

std::int64_t DeploymentMode::MaxNumSeqs() const {
  return id_ == kModeSingleStream ? kMinConcurrency : kMaxConcurrency;
}

}  // namespace nbx
