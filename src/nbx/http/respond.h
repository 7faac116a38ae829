// The routines every handler uses to answer and to read requests: JSON
// bodies, JSON errors, strict JSON request bodies and the caller's identity.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"
#include "nbx/api/api_reply.h"

namespace nbx {

inline constexpr std::string_view kUserIDHeader = "X-NB-User-ID";
inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Error texts of the front.
inline constexpr std::string_view kIdentityRequired = "user identity is required";
inline constexpr std::string_view kDeploymentIDRequired = "deployment id is required";
inline constexpr std::string_view kDeploymentEndpointNotFound = "deployment endpoint not found";
inline constexpr std::string_view kRequestBodyTooLarge = "request body larger than 1 MiB";

// Sets the JSON content type and status and writes `body` (compact JSON
// text) followed by one newline.
void writeJSONText(HttpResponse& response, int status, std::string body);

template <class T>
void writeJSON(HttpResponse& response, int status, const T& value) {
  writeJSONText(response, status, json::encode(value));
}

// {"error": text} with the status.
void writeError(HttpResponse& response, int status, std::string_view text);

// An answer of the deployments API: its JSON body, or its bare status.
void writeReply(HttpResponse& response, ApiReply reply);

// A status with no body and no content type (405, bare 404, 204).
void writeEmpty(HttpResponse& response, int status);

// The body of a request that carries JSON, or the 400 answer written when
// the server cut it at its 1 MiB limit (a cut document would only fail to
// parse, with a text that does not say why). Null after the answer.
const std::string* requestBody(const HttpRequest& request, HttpResponse& response);

// The caller's identity: the X-NB-User-ID header trimmed, else the trimmed
// NIMBREL_USER_ID environment variable; may be empty.
std::string requestUserID(const HttpRequest& request);

}  // namespace nbx
