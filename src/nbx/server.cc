#include "nbx/server.h"

#include <fmt/core.h>

#include <filesystem>

#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "nbx/build_settings.h"

namespace nbx {

namespace {

bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

std::vector<std::string> splitOrigins(std::string_view list) {
  std::vector<std::string> origins;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trimSpace(list.substr(0, comma));
    if (!item.empty()) {
      origins.emplace_back(item);
    }
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return origins;
}

}  // namespace

std::string defaultBackendURL() {
  return fmt::format("http://{}:40794", build::kDefaultBridgeHost);
}

std::string modelAPIKeyFromEnvironment() {
  const std::string_view configured = trimSpace(environment("TAVU_MODEL_API_KEY"));
  return std::string(configured.empty() ? std::string_view("vexkin") : configured);
}

std::vector<std::string> allowedOriginsFromEnvironment() {
  const std::string_view configured = environment("TAVU_NBX_ALLOWED_ORIGINS");
  return splitOrigins(isBlank(configured) ? build::kDefaultAllowedOrigins : configured);
}

Server::Server(std::string backendURL, std::string dataPath,
               std::vector<std::string> allowedOrigins, std::string modelAPIKey,
               std::pair<Context, Context::CancelFn> stopSignal)
    : backendURL(std::move(backendURL)),
      dataPath(std::move(dataPath)),
      bridge(this->backendURL),
      allowedOrigins(std::move(allowedOrigins)),
      modelAPIKey(std::move(modelAPIKey)),
      stop(std::move(stopSignal.first)),
      raiseStop_(std::move(stopSignal.second)) {}

Result<std::unique_ptr<Server>> NewServer(std::string_view backendURL, std::string_view dataDir) {
  std::string bridge(isBlank(backendURL) ? std::string_view(defaultBackendURL()) : backendURL);
  while (!bridge.empty() && bridge.back() == '/') {
    bridge.pop_back();
  }
  std::string directory(dataDir);
  if (isBlank(directory)) {
    const std::string_view fromEnvironment = environment("NBR_AGENT_DATA_DIR");
    directory = isBlank(fromEnvironment) ? kDefaultDataDir : fromEnvironment;
  }
  if (Result<void> made = makeDirs(directory, 0755); !made) {
    return fail(wrap(std::move(made).error(), "create NBX data directory"));
  }
  std::string dataPath = directory;
  if (dataPath.back() != '/') {
    dataPath += '/';
  }
  dataPath += kRecordFileName;
  std::unique_ptr<Server> server(
      new Server(std::move(bridge), std::move(dataPath), allowedOriginsFromEnvironment(),
                 modelAPIKeyFromEnvironment(), Context::background().withCancel()));
  if (Result<void> loaded = server->load(); !loaded) {
    return fail(std::move(loaded).error());
  }
  return server;
}

std::string Server::dataDir() const {
  return std::filesystem::path(dataPath).parent_path().string();
}

void Server::Close() {
  std::call_once(closeOnce, [this] { raiseStop_(); });
  std::unique_lock lock(mu);
  for (const auto& [id, cancel] : cancelFuncs) {
    cancel();
  }
  // Nothing more can be done about a failed final write.
  [[maybe_unused]] const Result<void> flushed = flushLocked();
}

}  // namespace nbx
