// What the fuzz harnesses share: the libFuzzer entry point's declaration, the
// input as text, and the checks that stop a run when a property of the
// service's own code does not hold. Used only by the harnesses in fuzz/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

// Runs one input through the harness; returns 0 (libFuzzer reserves other values).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace nbx::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` on stderr when `holds` is false: libFuzzer records the
// input as a crash, and the replay driver fails its test.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
  }
}

// Like require, for a result that must hold a value; prints its error.
template <class T>
void requireOk(const Result<T>& result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "fuzz property violated: %s: %s\n", what, result.error().text.c_str());
    std::abort();
  }
}

// Whether `text` is exactly one JSON value, as a client reads an answer.
inline bool isJSON(std::string_view text) {
  return json::parse(text, json::Extent::WholeText,
                     [](const nlohmann::json&) { return Result<void>(); })
      .has_value();
}

}  // namespace nbx::fuzz
