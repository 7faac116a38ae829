/*
 * Parses a comma-separated list of fractions from 0 to 1 into a plan, and looks up the fraction
 * for an endpoint. An endpoint's own entry, even 0, wins over the general one, wherever it stands
 * in the list.
 */
#include "bridge_errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace nbx::sim {

namespace {

// The number must fill the whole text, so "0.5x" fails; the negated range test also turns away
// NaN, which fails both comparisons.
std::optional<double> parseFraction(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0 && value <= 1)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

double BridgeErrorPlan::fractionFor(std::string_view endpoint) const {
  if (const auto it = fractions.find(endpoint); it != fractions.end()) {
    return it->second;
  }
  return everyEndpoint;
}

Result<BridgeErrorPlan> parseBridgeErrors(std::string_view text,
                                          const std::vector<std::string_view>& endpoints) {
  BridgeErrorPlan plan;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trimSpace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) {
      // Empty items are skipped, so a trailing comma does no harm.
      continue;
    }
    // Tried before names: "0.1,all:0.2" sets the general fraction to 0.1, then to 0.2, as later
    // items overwrite earlier ones.
    if (const std::optional<double> bare = parseFraction(item)) {
      plan.everyEndpoint = *bare;
      continue;
    }
    const std::size_t colon = item.find(':');
    const std::string_view name = trimSpace(item.substr(0, colon));
    // A name without a colon means 1.
    double fraction = 1;
    if (colon != std::string_view::npos) {
      const std::optional<double> given = parseFraction(trimSpace(item.substr(colon + 1)));
      if (!given) {
        return fail(errorf("bad fraction in {}: want a number from 0 to 1", quote(item)));
      }
      fraction = *given;
    }
    if (name == "all") {
      plan.everyEndpoint = fraction;
    } else if (std::ranges::find(endpoints, name) != endpoints.end()) {
      plan.fractions[std::string(name)] = fraction;
    } else {
      return fail(
          errorf("unknown endpoint {}; known: all, {}", quote(name), fmt::join(endpoints, ", ")));
    }
  }
  return plan;
}

}  // namespace nbx::sim
