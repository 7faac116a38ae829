#include "nbx/http/event_stream.h"

#include <string>
#include <string_view>

namespace nbx {

namespace {

// How long a client waits before it reconnects after the stream breaks.
constexpr std::string_view kRetryHint = "retry: 3000\n\n";
constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

std::string_view eventName(FeedEvent::Kind kind) {
  switch (kind) {
    case FeedEvent::Kind::Snapshot:
      return "snapshot";
    case FeedEvent::Kind::Record:
      return "record";
    case FeedEvent::Kind::Deleted:
      return "deleted";
  }
  return "";
}

// Appends the frame of each event: its name, id and data lines, then an
// empty line. Encodes the data of events no one has encoded yet, so it runs
// outside every lock.
void appendFrames(std::string& out, const FeedEvents& events) {
  for (const std::shared_ptr<const FeedEvent>& event : events) {
    out.append("event: ").append(eventName(event->kind()));
    out.append("\nid: ").append(event->id());
    out.append("\ndata: ").append(event->data()).append("\n\n");
  }
}

}  // namespace

EventStreams::EventStreams(const Context& stop, Clock::Duration keepAlive)
    : stop_(stop), keepAlive_(keepAlive) {}

void EventStreams::answer(std::unique_ptr<DeploymentFeed::Watch> watch, HttpResponse& response) {
  response.status = 200;
  response.headers.set("Content-Type", "text/event-stream");
  response.stream = [this, watch = std::shared_ptr<DeploymentFeed::Watch>(std::move(watch))](
                        ResponseStream& out) {
    // The waits run on the service's clock and end with the service's stop,
    // the HTTP server's, or the client's leaving.
    const auto [ctx, cancel] = stop_.withCancel();
    const Context::Registration connectionEnd = out.context().onCancel(cancel);
    const Clock& clock = ctx.clock();
    std::string frames(kRetryHint);
    appendFrames(frames, watch->opening());
    if (!out.write(frames)) {
      return;
    }
    FeedEvents events;
    for (;;) {
      events.clear();
      switch (watch->next(ctx, clock.now() + keepAlive_, events)) {
        case DeploymentFeed::Watch::Next::Events:
          frames.clear();
          appendFrames(frames, events);
          if (!out.write(frames)) {
            return;
          }
          break;
        case DeploymentFeed::Watch::Next::Idle:
          if (!out.write(kKeepAlive)) {
            return;
          }
          break;
        case DeploymentFeed::Watch::Next::Ended:
          return;
      }
    }
  };
}

}  // namespace nbx
