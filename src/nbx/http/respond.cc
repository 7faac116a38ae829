#include "nbx/http/respond.h"

#include "base/env.h"
#include "base/text.h"

namespace nbx {

namespace {

struct ErrorBody {
  std::string error;
  static constexpr auto jsonFields() { return std::tuple{json::field("error", &ErrorBody::error)}; }
};

}  // namespace

void writeJSONText(HttpResponse& response, int status, std::string body) {
  response.headers.set("Content-Type", kJSONContentType);
  response.status = status;
  response.body = std::move(body);
  response.body += '\n';
}

void writeError(HttpResponse& response, int status, std::string_view text) {
  writeJSON(response, status, ErrorBody{std::string(text)});
}

void writeEmpty(HttpResponse& response, int status) {
  response.status = status;
  response.body.clear();
}

std::string requestUserID(const HttpRequest& request) {
  const std::string_view header = trimSpace(request.headers.get(kUserIDHeader));
  if (!header.empty()) {
    return std::string(header);
  }
  return std::string(trimSpace(environment("NIMBREL_USER_ID")));
}

}  // namespace nbx
