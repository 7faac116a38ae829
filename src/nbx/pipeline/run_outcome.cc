/*
 * Closes a run's record by handing a transition, stamped with the state's wall clock, to
 * updateRecord. Success first writes a file, whose outcome becomes part of the transition.
 */
#include "nbx/pipeline/run_outcome.h"

#include <fmt/core.h>

#include "base/url.h"
#include "nbx/catalog/model.h"
#include "nbx/client/pi_agent.h"
#include "nbx/records/transitions.h"

namespace nbx {

std::string modelAPIURL(std::string_view ip) {
  return fmt::format("http://{}:{}/v1", urlHost(ip), kModelAPIPort);
}

bool finishRecord(RecordStore& state, const std::string& id, std::string_view error,
                  std::string_view apiURL) {
  const Time now = state.clock().wallNow();
  return state.updateRecord(id, failDeployment(error, apiURL, now));
}

bool finishStart(RecordStore& state, const std::string& id, std::string_view error) {
  const Time now = state.clock().wallNow();
  return state.updateRecord(id, failStart(error, now));
}

void completeRecord(RecordStore& state, const std::string& id, std::string_view apiURL) {
  // A missing record yields one with just its ID. The URL is set on this copy because the stored
  // record gets it only in the update below.
  DeploymentRecord written = state.cloneRecord(id).value_or(DeploymentRecord{.ID = id});
  written.APIURL = apiURL;
  const Result<void> persisted = persistPiAgentConfig(written, state.dataDir());
  const Time now = state.clock().wallNow();
  state.updateRecord(id, completeDeployment(apiURL, kPiAgentConfigPath, persisted, now));
}

}  // namespace nbx
