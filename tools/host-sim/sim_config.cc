/*
 * Supplies the pods to simulate, either a built-in demo set or a JSON file decoded over an empty
 * config, and finds the list that a given user sees.
 */
#include "sim_config.h"

#include <utility>

#include "base/fs.h"

namespace nbx::sim {

// A user named with an empty list sees no pods at all; there is no fallback to the shared list.
// The reference points into this config, so it lasts only while the config does.
const std::vector<PodConfig>& SimConfig::podsOf(const std::string& user) const {
  if (const auto it = users.find(user); it != users.end()) {
    return it->second;
  }
  return pods;
}

SimConfig defaultConfig() {
  SimConfig config;
  PodConfig living{.serialNumber = "R5K-0001", .name = "客厅算力舱", .model = "R5000"};
  // The speech service shares every R5000 pod; the service must leave it alone.
  living.services["tavu3tts"] = {.memoryUsage = static_cast<std::uint64_t>(6 * kGiB)};
  config.pods.push_back(std::move(living));
  config.pods.push_back({.serialNumber = "DORA-0002",
                         .name = "",
                         .model = "Dora",
                         .ip = "127.0.0.1",
                         .online = false,
                         .lastError = "算力舱代理心跳超时"});
  config.pods.push_back({.serialNumber = "XM-0003", .name = "书房小主机", .model = "X1 Mini"});
  return config;
}

Result<SimConfig> loadConfig(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    return fail(std::move(text).error().error);
  }
  SimConfig config;
  // Decoding fills config in place; on failure it is dropped, and the caller gets only the error,
  // prefixed with the path.
  if (Result<void> read =
          json::decodeInto(*text, config, json::Members::Strict, json::Extent::WholeText);
      !read) {
    return fail(wrap(std::move(read).error(), "config " + path));
  }
  if (config.pods.empty()) {
    config.pods = defaultConfig().pods;
  }
  return config;
}

}  // namespace nbx::sim
