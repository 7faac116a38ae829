// The figures of bytes in transfer (a download, a check, a copy to the pod, a
// load): how many have moved of how many, how fast, how long is left, and
// whether they are estimates. One plain value, carried by the host's answers,
// the preparation snapshots and the record, and written flat among their
// members (json::flatten).
#pragma once

#include <cstdint>

#include "base/json.h"

namespace nbx {

struct TransferFigures {
  std::int64_t CurrentBytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t SpeedBytesPerSecond = 0;
  std::int64_t ETASeconds = 0;
  bool Estimated = false;  // the byte (and percent) figures are estimates

  static constexpr auto jsonFields() {
    using F = TransferFigures;
    return std::tuple{
        json::field("currentBytes", &F::CurrentBytes), json::field("totalBytes", &F::TotalBytes),
        json::field("speedBytesPerSecond", &F::SpeedBytesPerSecond),
        json::field("etaSeconds", &F::ETASeconds), json::field("estimated", &F::Estimated)};
  }
  bool operator==(const TransferFigures&) const = default;
};

}  // namespace nbx
