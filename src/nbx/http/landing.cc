// The landing page of the front: the page at "/", a bare 404 everywhere else.
#include "nbx/http/front.h"
#include "nbx/http/respond.h"
#include "resources/nbx_resources.h"

namespace nbx {

void Front::staticPage(const HttpRequest& request, HttpResponse& response) {
  if (request.path != "/") {
    writeEmpty(response, 404);
    return;
  }
  response.status = 200;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  response.body = resources::landingPage;
}

}  // namespace nbx
