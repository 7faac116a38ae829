// The device list endpoint of the front.
#include "nbx/devices/devices.h"
#include "nbx/http/front.h"
#include "nbx/http/respond.h"

namespace nbx {

void Front::listDevices(const HttpRequest& request, HttpResponse& response) {
  const std::string identity = requestUserID(request);
  if (identity.empty()) {
    writeError(response, 401, kIdentityRequired);
    return;
  }
  Result<std::vector<Device>> fetched = fetchDevices(request.context, bridge_, identity);
  std::vector<Device> list;
  if (fetched) {
    list = *std::move(fetched);
  } else {
    // A bridge failure is hidden behind the last list the user saw, if any.
    std::optional<std::vector<Device>> cached = state_.cachedDevices(identity);
    if (!cached || cached->empty()) {
      writeError(response, 502, fetched.error().text);
      return;
    }
    list = *std::move(cached);
  }
  list = state_.rememberDeviceList(identity, std::move(list));
  writeJSONText(response, 200, json::encodeArray(list));
}

}  // namespace nbx
