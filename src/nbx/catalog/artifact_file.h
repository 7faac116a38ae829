// The files the host fetches for a deployment, as the catalog names them and
// as they cross the bridge. Plain values.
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

// Progress of one file the host fetches; also the element of a record's
// per-file progress.
struct ArtifactFileProgress {
  std::string role;  // group of the file: "runtime-image" for the runtime image archive
  std::string name;
  std::string status;
  std::int64_t downloadedBytes = 0;
  std::int64_t totalBytes = 0;
  std::int32_t progress = 0;  // 0..100

  static constexpr auto jsonFields() {
    using A = ArtifactFileProgress;
    return std::tuple{json::field("role", &A::role),
                      json::field("name", &A::name),
                      json::field("status", &A::status),
                      json::field("downloadedBytes", &A::downloadedBytes),
                      json::field("totalBytes", &A::totalBytes),
                      json::field("progress", &A::progress)};
  }
};

}  // namespace nbx
