// The fixed identities and figures of the one model this service installs.
#pragma once

#include <cstdint>
#include <string_view>

namespace nbx {

inline constexpr std::string_view kModelName = "Tavu 5.2 Brisk";
// The compose service, the package stopped on a pod and the service whose
// progress is queried.
inline constexpr std::string_view kModelServiceId = "tavu52-brisk-origin";
inline constexpr std::string_view kServedModelId = "tavu-5.2-brisk";
inline constexpr std::string_view kRuntimeImageRepository = "tavu52-brisk-origin";
inline constexpr std::string_view kRuntimeImageTag = "runtime-134-0.1.7";
inline constexpr std::string_view kRuntimeImageArtifactRole = "runtime-image";
// The model's folder on the user's network drive, relative to the drive.
inline constexpr std::string_view kModelStoragePath = "AI 模型/R5000 Tavu 5.2 Brisk";

inline constexpr int kModelAPIPort = 8005;
inline constexpr std::string_view kModelHealthPath = "/v1/models";

inline constexpr std::int64_t kDefaultContextLength = 265000;
inline constexpr std::int64_t kMinContextLength = 128000;
inline constexpr std::int64_t kMaxContextLength = 320000;
inline constexpr std::int64_t kMinConcurrency = 1;
inline constexpr std::int64_t kMaxConcurrency = 8;

inline constexpr std::int64_t kSafeReserveBytes = 4294967296;        // 4 GiB kept free
inline constexpr std::int64_t kEstimatedMemoryBytes = 120259084288;  // 112 GiB for the service

}  // namespace nbx
