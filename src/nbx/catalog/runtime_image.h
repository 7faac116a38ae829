// The runtime image archive every deployment needs: built from the
// compiled-in description and the environment overrides, and checked before
// use. Pure functions; those without overrides given read the environment.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace nbx {

struct RuntimeImageDescriptor {
  std::string name;  // file name of the archive
  std::string url;   // download URL on the registry CDN
  std::int64_t size = 0;
  std::string sha256;   // 64 hex digits
  std::string imageId;  // "sha256:" and 64 hex digits; may be empty

  static constexpr auto jsonFields() {
    using R = RuntimeImageDescriptor;
    return std::tuple{json::field("name", &R::name), json::field("url", &R::url),
                      json::field("size", &R::size), json::field("sha256", &R::sha256),
                      json::field("imageId", &R::imageId, json::Emit::OmitEmpty)};
  }
};

// The TAVU_RUNTIME_IMAGE_* variables as they are set ("" when unset), untrimmed:
// equal overrides always give the same descriptor.
struct RuntimeImageOverrides {
  std::string name;
  std::string url;
  std::string size;
  std::string sha256;
  std::string imageId;

  bool operator==(const RuntimeImageOverrides&) const = default;
};

// The overrides read from the environment now.
RuntimeImageOverrides runtimeImageOverrides();

// The compiled-in description with `overrides` applied (a blank value changes
// nothing; the size only when it reads as a positive number).
RuntimeImageDescriptor runtimeImageDescriptor(const RuntimeImageOverrides& overrides);

// The descriptor for the overrides set in the environment now.
RuntimeImageDescriptor runtimeImageDescriptor();

// TAVU_RUNTIME_IMAGE_SIZE read as a base-10 64-bit integer: 0 when unset or
// not a number, clamped to the 64-bit range when it overflows.
std::int64_t runtimeImageSize();

// No error, or the first failed check's message.
Result<void> validateRuntimeImageDescriptor(const RuntimeImageDescriptor& image);

}  // namespace nbx
