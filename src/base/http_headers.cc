/*
 * Keeps header fields in a plain vector and finds them by a linear scan that ignores ASCII case.
 */
#include "base/http_headers.h"

#include <algorithm>

#include "base/text.h"

namespace nbx {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

}  // namespace

// The view points into the stored field, so it must not be used after the fields change.
std::string_view HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoringCase(key, name)) {
      return value;
    }
  }
  return {};
}

bool HttpHeaders::has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equalsIgnoringCase(field.first, name)) {
      return true;
    }
  }
  return false;
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  // Erasing before adding moves the field to the end. Neither argument may view a field erased
  // here, as both are copied only afterwards.
  std::erase_if(fields_, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
  add(name, value);
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

}  // namespace nbx
