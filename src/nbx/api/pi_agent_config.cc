/*
 * Answers with the Pi Agent config built from a clone of the user's record, and tries to write the
 * file when a request finds the ready flag unset. The store is used twice, to clone the record and
 * to set the flag, with the file write between the two.
 */
#include "nbx/api/pi_agent_config.h"

#include <optional>

#include "base/text.h"
#include "nbx/client/pi_agent.h"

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

ApiReply piAgentConfig(RecordStore& state, const std::string& id, const std::string& userID) {
  const std::optional<DeploymentRecord> record = state.cloneUserRecord(id, userID);
  if (!record) {
    return errorReply(404, kDeploymentNotFound);
  }
  if (trimSpace(record->APIURL).empty()) {
    return errorReply(409, "部署完成后才能生成 Pi Agent 配置");
  }
  bool generated = record->PiAgentConfigReady;
  if (!generated) {
    // The file is written without the state's lock; only the flags go in under it.
    generated = persistPiAgentConfig(*record, state.dataDir()).has_value();
    if (generated) {
      state.setPiAgentConfigReady(id, kPiAgentConfigPath);
    }
  }
  // The content is built from the cloned record on each request, so a failed write still answers
  // 200 with the config and `generated` false.
  return jsonReply(200,
                   PiAgentConfigResponse{std::string(kPiAgentConfigPath),
                                         json::RawJson{piAgentConfigData(*record)}, generated});
}

}  // namespace nbx
