// The answer of one simulated bridge endpoint: a status and a JSON body.
// Plain values.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"

namespace nbx::sim {

struct Answer {
  int status = 200;
  std::string body;  // JSON text
};

// The error body the bridge sends with a failing answer: {"detail": "..."}.
struct ErrorDetail {
  std::string detail;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("detail", &ErrorDetail::detail)};
  }
};

template <class T>
Answer jsonAnswer(const T& record, int status = 200) {
  return {status, json::encode(record)};
}

Answer errorAnswer(int status, std::string detail);

// Decodes a request body leniently, as the bridge reads what the service sends.
// A body that does not decode becomes a 400 answer naming `what`.
template <class T>
std::expected<T, Answer> decodeBody(std::string_view body, std::string_view what) {
  Result<T> decoded = json::decode<T>(body, json::Members::Lenient);
  if (!decoded) {
    return std::unexpected(
        errorAnswer(400, "invalid " + std::string(what) + ": " + decoded.error().text));
  }
  return *std::move(decoded);
}

}  // namespace nbx::sim
