// The health endpoint of the front.
#include "nbx/build_settings.h"
#include "nbx/catalog/descriptor.h"
#include "nbx/http/front.h"
#include "nbx/http/respond.h"

namespace nbx {

namespace {

// Answers the health route with 200 and a small JSON object made from two constants, without
// reading the request, so neither identity nor method changes the result.
struct HealthBody {
  bool ok = false;
  std::string package;
  std::string protocolVersion;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("ok", &HealthBody::ok),
                      json::field("package", &HealthBody::package),
                      json::field("protocolVersion", &HealthBody::protocolVersion)};
  }
};

}  // namespace

void Front::health(const HttpRequest&, HttpResponse& response) {
  // The members are filled by position, so reordering them in the struct changes this call.
  writeJSON(response, 200,
            HealthBody{true, std::string(build::kAppPackageId), std::string(kProtocolVersion)});
}

}  // namespace nbx
