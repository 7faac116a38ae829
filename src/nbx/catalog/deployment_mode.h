// The deployment mode of a request: "multi-concurrency", "single-stream" or
// "custom". A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nbx {

inline constexpr std::string_view kModeMultiConcurrency = "multi-concurrency";
inline constexpr std::string_view kModeSingleStream = "single-stream";
inline constexpr std::string_view kModeCustom = "custom";

// The container image name under which the runtime archive is loaded on a
// pod: registry host, namespace, repository and tag.
std::string runtimeImageReference();

class DeploymentMode {
 public:
  explicit DeploymentMode(std::string_view id) : id_(id) {}

  const std::string& id() const { return id_; }
  // True for the three mode ids exactly (case-sensitive).
  bool Valid() const;
  // The scheduler's sequence limit: 1 for "single-stream", 8 for any other text.
  std::int64_t MaxNumSeqs() const;
  // The runtime image reference; the same for every mode.
  std::string Image() const { return runtimeImageReference(); }

 private:
  std::string id_;
};

}  // namespace nbx
