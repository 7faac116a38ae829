// The landing page of Server: the page at "/", a bare 404 everywhere else.
#include "nbx/http/respond.h"
#include "nbx/server.h"
#include "resources/nbx_resources.h"

namespace nbx {

void Server::staticPage(const HttpRequest& request, HttpResponse& response) {
  if (request.path != "/") {
    writeEmpty(response, 404);
    return;
  }
  response.status = 200;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  response.body = resources::landingPage;
}

}  // namespace nbx
