#include "nbx/http/event_stream.h"

#include <memory>
#include <string>

#include "base/text.h"
#include "nbx/api/api_reply.h"
#include "nbx/http/respond.h"

namespace nbx {

namespace {

// How long a client waits before it reconnects after the stream breaks.
constexpr std::string_view kRetryHint = "retry: 3000\n\n";
constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

}  // namespace

EventStreams::EventStreams(DeploymentFeed& feed, DeploymentState& state, const Context& stop,
                           Clock::Duration keepAlive)
    : feed_(feed), state_(state), stop_(stop), keepAlive_(keepAlive) {}

void EventStreams::answer(const HttpRequest& request, const std::string& userID,
                          HttpResponse& response) {
  std::string recordID(trimSpace(request.queryValue("id")));
  if (!recordID.empty() && !state_.cloneUserRecord(recordID, userID)) {
    writeError(response, 404, kDeploymentNotFound);
    return;
  }
  // Watching starts here, so nothing sent while the head goes out is lost.
  std::shared_ptr<DeploymentFeed::Watch> watch =
      feed_.watch(userID, std::move(recordID), trimSpace(request.headers.get("Last-Event-ID")));
  response.status = 200;
  response.headers.set("Content-Type", "text/event-stream");
  response.stream = [this, watch](ResponseStream& out) {
    // The waits run on the service's clock and end with the service's stop,
    // the HTTP server's, or the client's leaving.
    const auto [ctx, cancel] = stop_.withCancel();
    const Context::Registration connectionEnd = out.context().onCancel(cancel);
    const Clock& clock = ctx.clock();
    if (!out.write(std::string(kRetryHint) + watch->opening())) {
      return;
    }
    for (;;) {
      std::string frames;
      switch (watch->next(ctx, clock.now() + keepAlive_, frames)) {
        case DeploymentFeed::Watch::Next::Frames:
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
