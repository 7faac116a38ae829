/*
 * Writes the error body and reads it back through one struct, so both directions agree on the
 * member name.
 */
#include "nbx/api/api_reply.h"

namespace nbx {

namespace {

struct ErrorBody {
  std::string error;
  static constexpr auto jsonFields() { return std::tuple{json::field("error", &ErrorBody::error)}; }
};

}  // namespace

ApiReply errorReply(int status, std::string_view text) {
  return jsonReply(status, ErrorBody{std::string(text)});
}

std::string replyError(std::string_view body) {
  Result<ErrorBody> decoded = json::decode<ErrorBody>(body, json::Members::Lenient);
  // A failed decode and an empty error text look the same to the caller.
  return decoded ? std::move(decoded->error) : std::string();
}

}  // namespace nbx
