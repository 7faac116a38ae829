// The Pi Agent configuration endpoint of the front.
#include <optional>

#include "base/text.h"
#include "nbx/client/pi_agent.h"
#include "nbx/http/front.h"
#include "nbx/http/respond.h"

namespace nbx {

namespace {

// Serves the Pi Agent configuration of one deployment: it looks up the caller's record, answers
// 409 while that has no API URL, writes the file unless it is marked ready, and returns the
// configuration as JSON.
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

void Front::piAgentConfig(const HttpRequest& request, HttpResponse& response, const std::string& id,
                          const std::string& userID) {
  if (request.method != "GET") {
    writeEmpty(response, 405);
    return;
  }
  // Works on a copy of the record, so no reference into the store is held while the file is
  // written.
  const std::optional<DeploymentRecord> record = state_.cloneUserRecord(id, userID);
  if (!record) {
    writeError(response, 404, "deployment not found");
    return;
  }
  if (trimSpace(record->APIURL).empty()) {
    writeError(response, 409, "部署完成后才能生成 Pi Agent 配置");
    return;
  }
  bool generated = record->PiAgentConfigReady;
  if (!generated) {
    // The file is written without the state's lock; only the flags go in under it.
    generated = persistPiAgentConfig(*record, state_.dataDir()).has_value();
    // A failed write is not an error for the caller: the answer is still 200, with generated
    // false, and the flag stays unset so the next request tries again.
    if (generated) {
      state_.setPiAgentConfigReady(id, kPiAgentConfigPath);
    }
  }
  writeJSON(response, 200,
            PiAgentConfigResponse{std::string(kPiAgentConfigPath),
                                  json::RawJson{piAgentConfigData(*record)}, generated});
}

}  // namespace nbx
