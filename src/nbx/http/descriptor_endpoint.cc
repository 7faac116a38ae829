// The catalog descriptor endpoint of the front.
#include "nbx/http/front.h"
#include "nbx/http/respond.h"

namespace nbx {

void Front::descriptor(const HttpRequest&, HttpResponse& response) {
  writeReply(response, descriptorCache_.answer());
}

}  // namespace nbx
