// Failure injection for the bridge: which endpoints answer 500 or 503 with an
// error body, and how often. Plain values; the dice are the caller's.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nbx::sim {

struct BridgeErrorPlan {
  std::map<std::string, double, std::less<>> fractions;  // endpoint -> share of calls that fail
  double everyEndpoint = 0;                              // share for endpoints not named

  bool empty() const { return fractions.empty() && everyEndpoint <= 0; }
  // The share of calls to `endpoint` that fail, 0..1.
  double fractionFor(std::string_view endpoint) const;
};

// Reads the -bridge-errors text: a comma-separated list of items, each an
// endpoint name with an optional ":fraction" (default 1), "all" with an
// optional fraction, or a bare fraction meaning every endpoint. Fractions lie
// in 0..1. An unknown endpoint name or a bad fraction is an error.
Result<BridgeErrorPlan> parseBridgeErrors(std::string_view text,
                                          const std::vector<std::string_view>& endpoints);

}  // namespace nbx::sim
