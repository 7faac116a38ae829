// One file the host fetches for a deployment, as the catalog names it and as
// it crosses the bridge. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace nbx {

struct ArtifactFile {
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  std::vector<std::string> urls;  // alternative download URLs; the service sends none
  std::string url;

  static constexpr auto jsonFields() {
    using A = ArtifactFile;
    return std::tuple{json::field("name", &A::name), json::field("size", &A::size),
                      json::field("sha256", &A::sha256),
                      json::field("urls", &A::urls, json::Emit::OmitEmpty),
                      json::field("url", &A::url, json::Emit::OmitEmpty)};
  }
};

}  // namespace nbx
