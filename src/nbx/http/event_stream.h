// GET /api/v1/deployments/events: the caller's deployments as a stream of
// server-sent events from the deployment feed. The answer opens with a retry
// hint and the feed's opening frames (a snapshot, or what a reconnecting
// client missed), then writes each event as the feed sends it, and a comment
// line whenever the stream has been quiet for the keep-alive interval.
//
// Thread rule: answer() may run on many threads at once; each stream runs on
// its connection's thread until the client goes, the feed drops it, or the
// service stops.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "base/http_server.h"
#include "nbx/records/deployment_feed.h"
#include "nbx/records/record_store.h"

namespace nbx {

class EventStreams {
 public:
  // A stream ends when `stop` ends; its waits run on `stop`'s clock, which is
  // the feed's.
  EventStreams(DeploymentFeed& feed, RecordStore& state, const Context& stop,
               Clock::Duration keepAlive = std::chrono::seconds(15));
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Answers a GET of the route for `userID` (not empty): 404 when `?id=`
  // names no record of the user, else the stream.
  void answer(const HttpRequest& request, const std::string& userID, HttpResponse& response);

 private:
  DeploymentFeed& feed_;
  RecordStore& state_;
  const Context& stop_;
  const Clock::Duration keepAlive_;
};

}  // namespace nbx
