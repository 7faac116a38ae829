// The event stream's transport: a watch of the deployment feed written to its
// client as server-sent events. The answer opens with a retry hint and the
// watch's opening events, then writes each event as the feed hands it over,
// and a comment line whenever the stream has been quiet for the keep-alive
// interval. Which records a client watches is the API's business
// (DeploymentWatchAPI); the event names and the framing live here only.
//
// Thread rule: answer() may run on many threads at once; each stream runs on
// its connection's thread until the client goes, the feed drops it, or the
// service stops.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/http_server.h"
#include "nbx/records/deployment_feed.h"

namespace nbx {

class EventStreams {
 public:
  // A stream ends when `stop` ends; its waits run on `stop`'s clock, which is
  // the feed's.
  explicit EventStreams(const Context& stop, Clock::Duration keepAlive = std::chrono::seconds(15));
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Makes `response` the stream of `watch`: 200, then the events.
  void answer(std::unique_ptr<DeploymentFeed::Watch> watch, HttpResponse& response);

 private:
  const Context& stop_;
  const Clock::Duration keepAlive_;
};

}  // namespace nbx
