// The catalog descriptor endpoint of the front.
#include "nbx/catalog/descriptor.h"
#include "nbx/catalog/runtime_image.h"
#include "nbx/http/front.h"
#include "nbx/http/respond.h"

namespace nbx {

void Front::descriptor(const HttpRequest&, HttpResponse& response) {
  // Built per request: the runtime image overrides are read at every call.
  const RuntimeImageDescriptor image = runtimeImageDescriptor();
  if (Result<void> valid = validateRuntimeImageDescriptor(image); !valid) {
    writeError(response, 500, wrap(valid.error(), "runtime image metadata is invalid").text);
    return;
  }
  writeJSON(response, 200, buildDescriptor(image));
}

}  // namespace nbx
