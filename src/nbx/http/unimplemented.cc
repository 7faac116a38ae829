// Handlers whose behaviour arrives with the device and deployment subsystems.
// They already apply the front's identity and method rules, then answer 501.
#include "nbx/http/respond.h"
#include "nbx/server.h"

namespace nbx {

void Server::listDevices(const HttpRequest& request, HttpResponse& response) {
  if (requestUserID(request).empty()) {
    writeError(response, 401, kIdentityRequired);
    return;
  }
  writeError(response, 501, kNotImplemented);
}

void Server::requirements(const HttpRequest& request, HttpResponse& response) {
  if (request.method != "GET") {
    writeEmpty(response, 405);
    return;
  }
  if (requestUserID(request).empty()) {
    writeError(response, 401, kIdentityRequired);
    return;
  }
  writeError(response, 501, kNotImplemented);
}

void Server::deployments(const HttpRequest& request, HttpResponse& response) {
  if (requestUserID(request).empty()) {
    writeError(response, 401, kIdentityRequired);
    return;
  }
  if (request.method != "GET" && request.method != "POST") {
    writeEmpty(response, 405);
    return;
  }
  writeError(response, 501, kNotImplemented);
}

}  // namespace nbx
