// Reading the process environment. The environment is not changed while the
// service runs, so the returned views stay valid.
#pragma once

#include <cstdlib>
#include <string_view>

namespace nbx {

// The value of variable `name`, or "" when it is unset.
inline std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace nbx
