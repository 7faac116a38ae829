// HTTP header fields, shared by the server and the client. A plain value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nbx {

// Header fields in arrival (or insertion) order; names compare without case.
class HttpHeaders {
 public:
  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace nbx
