/*
 * Fills responses and reads the body and identity of requests; errors and API replies share
 * writeReply(), which chooses between JSON and a bare status.
 */
#include "nbx/http/respond.h"

#include "base/env.h"
#include "base/text.h"

namespace nbx {

void writeJSONText(HttpResponse& response, int status, std::string body) {
  response.headers.set("Content-Type", kJSONContentType);
  response.status = status;
  response.body = std::move(body);
  response.body += '\n';
}

void writeError(HttpResponse& response, int status, std::string_view text) {
  writeReply(response, errorReply(status, text));
}

void writeReply(HttpResponse& response, ApiReply reply) {
  if (reply.body.empty()) {
    writeEmpty(response, reply.status);
  } else {
    writeJSONText(response, reply.status, std::move(reply.body));
  }
}

// Headers stay as they are, so those set before dispatch survive.
void writeEmpty(HttpResponse& response, int status) {
  response.status = status;
  response.body.clear();
}

const std::string* requestBody(const HttpRequest& request, HttpResponse& response) {
  if (request.bodyCut) {
    writeError(response, 400, kRequestBodyTooLarge);
    return nullptr;
  }
  // Points into the request, so it is valid only as long as the request.
  return &request.body;
}

std::string requestUserID(const HttpRequest& request) {
  const std::string_view header = trimSpace(request.headers.get(kUserIDHeader));
  // A header of nothing but spaces counts as missing and falls through to the environment.
  if (!header.empty()) {
    return std::string(header);
  }
  return std::string(trimSpace(environment("NIMBREL_USER_ID")));
}

}  // namespace nbx
