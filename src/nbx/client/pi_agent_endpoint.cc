// The Pi Agent configuration endpoint of Server.
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "nbx/client/pi_agent.h"
#include "nbx/http/respond.h"
#include "nbx/server.h"

namespace nbx {

namespace {

struct PiAgentConfigResponse {
  std::string path;
  json::RawJson config;
  bool generated = false;

  static constexpr auto jsonFields() {
    using P = PiAgentConfigResponse;
    return std::tuple{json::field("path", &P::path), json::field("config", &P::config),
                      json::field("generated", &P::generated)};
  }
};

}  // namespace

// Answers with the configuration even when storing the copy fails; "generated" is then false. A
// record already marked ready is not written to disk again.
void Server::piAgentConfig(const HttpRequest& request, HttpResponse& response,
                           const std::string& id, const std::string& userID) {
  if (request.method != "GET") {
    writeEmpty(response, 405);
    return;
  }
  DeploymentRecord record;
  {
    std::shared_lock lock(mu);
    const auto found = records.find(id);
    // Another user's deployment gets the same answer as a missing one, so its existence is not
    // revealed.
    if (found == records.end() || found->second.UserID != userID) {
      lock.unlock();
      writeError(response, 404, "deployment not found");
      return;
    }
    // Copied so that the rest can run after the lock is released.
    record = cloneDeploymentRecord(found->second);
  }
  if (trimSpace(record.APIURL).empty()) {
    writeError(response, 409, "部署完成后才能生成 Pi Agent 配置");
    return;
  }
  bool generated = record.PiAgentConfigReady;
  if (!generated) {
    // The file work runs without the lock; only the flags are stored under it.
    generated = persistPiAgentConfig(record, dataDir()).has_value();
    if (generated) {
      std::unique_lock lock(mu);
      // Looked up again because the record may have been removed while no lock was held.
      if (const auto found = records.find(id); found != records.end()) {
        found->second.PiAgentConfigPath = kPiAgentConfigPath;
        found->second.PiAgentConfigReady = true;
        [[maybe_unused]] const Result<void> flushed = flushLocked();
      }
    }
  }
  // The configuration is rendered from the copy taken above, not read back from the stored file.
  writeJSON(response, 200,
            PiAgentConfigResponse{std::string(kPiAgentConfigPath),
                                  json::RawJson{piAgentConfigData(record)}, generated});
}

}  // namespace nbx
