// The compose document that starts the model server on a pod, and the launch
// overlay it installs into the container. Pure functions over compiled-in
// resources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nbx {

inline constexpr std::int64_t kKVCacheMemoryBytes = 13743895347;  // 12.8 GiB, truncated
inline constexpr std::string_view kCompileCacheDir =
    "/root/.cache/vllm/torch_compile_cache/37c91725cc";
inline constexpr std::string_view kRuntimeOverlayDir = "/opt/tavu52-brisk/runtime";

// The compose document for one deployment, without a trailing newline.
// `storageRoot` is only validated. Errors name the first failed check:
// mode, concurrency range, single-stream concurrency, context length range,
// storage root, LAN IP.
Result<std::string> composeForSettings(std::int64_t concurrency, std::int64_t contextLength,
                                       std::string_view mode, std::string_view lanIP,
                                       std::string_view storageRoot);

// Shell lines, indented for the entrypoint's literal block, that write the
// six launch files into the container with mode 755.
std::string runtimeOverlayScript();

}  // namespace nbx
