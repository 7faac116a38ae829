#include "nbx/api/deployment_watch_api.h"

#include "base/text.h"

namespace nbx {

DeploymentWatchAPI::DeploymentWatchAPI(DeploymentFeed& feed, RecordStore& state)
    : feed_(feed), state_(state) {}

std::expected<std::unique_ptr<DeploymentFeed::Watch>, ApiReply> DeploymentWatchAPI::watch(
    const std::string& userID, const Result<std::string>& recordID, std::string_view lastEventID) {
  if (!recordID) {
    // Watching every record instead would answer a question the client did
    // not ask.
    return std::unexpected(errorReply(400, kMalformedWatchID));
  }
  std::string onlyID(trimSpace(*recordID));
  if (!onlyID.empty() && !state_.cloneUserRecord(onlyID, userID)) {
    return std::unexpected(errorReply(404, kDeploymentNotFound));
  }
  // Watching starts here, before the answer's head goes out, so nothing
  // published meanwhile is lost.
  return feed_.watch(userID, std::move(onlyID), trimSpace(lastEventID));
}

}  // namespace nbx
