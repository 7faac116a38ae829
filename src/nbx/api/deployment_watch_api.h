// The event stream's API: which records a client watches (all of the
// caller's, or one), whose they are, and where a reconnecting client resumes.
// Answers an error like every other action; a watch it opens goes to the
// HTTP layer, which writes its events (EventStreams).
//
// Thread rule: safe from any thread at once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nbx/api/api_reply.h"
#include "nbx/records/deployment_feed.h"
#include "nbx/records/record_store.h"

namespace nbx {

inline constexpr std::string_view kMalformedWatchID = "id has a malformed URL escape";

class DeploymentWatchAPI {
 public:
  DeploymentWatchAPI(DeploymentFeed& feed, RecordStore& state);
  DeploymentWatchAPI(const DeploymentWatchAPI&) = delete;
  DeploymentWatchAPI& operator=(const DeploymentWatchAPI&) = delete;

  // A watch of the records of `userID`, or only of record `recordID` when it
  // is not blank, opening with what the client missed since `lastEventID`
  // when the feed still remembers it, else with a snapshot. 400 when
  // `recordID` could not be decoded, 404 when it names no record of the user.
  std::expected<std::unique_ptr<DeploymentFeed::Watch>, ApiReply> watch(
      const std::string& userID, const Result<std::string>& recordID, std::string_view lastEventID);

 private:
  DeploymentFeed& feed_;
  RecordStore& state_;
};

}  // namespace nbx
