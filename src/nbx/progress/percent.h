// Percent arithmetic over figures the host reports. Widened, so that no byte
// count or percent from the host can overflow a product. Pure functions.
#pragma once

#include <algorithm>
#include <cstdint>

namespace nbx {

// `value` clamped to 0–100.
inline int clampPercent(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, 100));
}

// current × 100 / total, clamped to 0–100. REQUIRES: total > 0.
inline int bytePercent(std::int64_t current, std::int64_t total) {
  const __int128 percent = static_cast<__int128>(current) * 100 / total;
  return static_cast<int>(std::clamp<__int128>(percent, 0, 100));
}

// total × percent / 100, clamped to the 64-bit range.
inline std::int64_t percentOf(std::int64_t total, std::int64_t percent) {
  const __int128 part = static_cast<__int128>(total) * percent / 100;
  return static_cast<std::int64_t>(std::clamp<__int128>(part, INT64_MIN, INT64_MAX));
}

}  // namespace nbx
