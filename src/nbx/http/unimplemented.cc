// Handlers whose behaviour arrives with the deployment subsystem.
// They already apply the front's identity and method rules, then answer 501.
#include "nbx/http/front.h"
#include "nbx/http/respond.h"

namespace nbx {

void Front::deployments(const HttpRequest& request, HttpResponse& response) {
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
