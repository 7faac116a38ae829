/*
 * Turns the start-up arguments and the environment into a running server, and shuts it down again.
 * NewServer settles the bridge URL and the data directory, then opens the record store, and
 * returns the first error it meets; only when all of that succeeded does the constructor wire the
 * parts together and start the thread that rewrites the record file after a failed write. Close
 * and the destructor both end the work through the one stop context that the runs, the event
 * streams and that thread share.
 */
#include "nbx/server.h"

#include <fmt/core.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "nbx/build_settings.h"

namespace nbx {

namespace {

bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

// For example "a, ,b," gives "a" and "b": the blank item is dropped, and the list is empty after
// the last comma.
std::vector<std::string> splitOrigins(std::string_view list) {
  std::vector<std::string> origins;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trimSpace(list.substr(0, comma));
    if (!item.empty()) {
      origins.emplace_back(item);
    }
    // Without the test for npos, adding 1 would wrap to 0 and the loop would read the last item
    // forever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return origins;
}

}  // namespace

std::string defaultBackendURL() {
  return fmt::format("http://{}:40794", build::kDefaultBridgeHost);
}

std::string modelAPIKeyFromEnvironment() {
  const std::string_view configured = trimSpace(environment("TAVU_MODEL_API_KEY"));
  return std::string(configured.empty() ? std::string_view("vexkin") : configured);
}

// Only a blank value selects the default. A value such as "," is not blank and yields an empty
// list.
std::vector<std::string> allowedOriginsFromEnvironment() {
  const std::string_view configured = environment("TAVU_NBX_ALLOWED_ORIGINS");
  return splitOrigins(isBlank(configured) ? build::kDefaultAllowedOrigins : configured);
}

// Members are initialized in the order the class declares them, and many take references to
// earlier ones, so moving a declaration can hand out a part that is not built yet. `bridge_` reads
// the member `backendURL_` because the parameter has been moved from by then.
Server::Server(std::string backendURL, const Clock& clock,
               std::unique_ptr<const DeploymentEvents> events, std::unique_ptr<DeploymentFeed> feed,
               std::unique_ptr<RunRegistry> runs, std::unique_ptr<RecordStore> state,
               std::vector<std::string> allowedOrigins,
               RunLimits limits, const ProcessLog& log)
    : backendURL_(std::move(backendURL)),
      clock_(clock),
      bridge_(backendURL_),
      events_(std::move(events)),
      feed_(std::move(feed)),
      runs_(std::move(runs)),
      state_(std::move(state)),
      stop_(Context::background(clock_).withCancel()),
      hostWork_(bridge_, *state_, *events_),
      runner_(bridge_, *state_, *runs_, devices_, hostWork_, stop_.first, limits, *events_),
      api_(bridge_, *state_, devices_, runner_, hostWork_, *events_),
      pods_(bridge_, *state_, devices_),
      watches_(*feed_, *state_),
      streams_(stop_.first),
      front_(std::move(allowedOrigins), *state_, api_, pods_, watches_, streams_, log.logger,
             log.accessLog) {
  // A change kept in memory after a failed write must reach the file without
  // waiting for the next change.
  upkeep_
      .spawn([this] {
        const Context& stop = stop_.first;
        // The outer wait sleeps until a write has failed. The inner loop then tries once per
        // interval, sleeping first, and leaves when a rewrite reports success or the stop cuts the
        // sleep short.
        while (state_->waitUntilBehind(stop)) {
          while (stop.sleepFor(kRewriteInterval).has_value() && !state_->rewriteIfBehind()) {
          }
        }
      })
      .ignoreError();  // no thread: the next change writes the file again
}

// Raised before any member goes: `upkeep_` is destroyed first and joins its thread, which leaves
// its waits only on this stop. Unlike Close, this neither freezes the records nor writes the file.
Server::~Server() { stop_.second(); }

Result<std::unique_ptr<Server>> NewServer(std::string_view backendURL, std::string_view dataDir,
                                          const Clock& clock, RunLimits limits,
                                          const ProcessLog& log) {
  // The default URL is a temporary that lives to the end of this statement, so the string must
  // copy it here; a view kept for later would dangle.
  std::string bridge(isBlank(backendURL) ? std::string_view(defaultBackendURL()) : backendURL);
  while (!bridge.empty() && bridge.back() == '/') {
    bridge.pop_back();
  }
  std::string directory(dataDir);
  if (isBlank(directory)) {
    const std::string_view fromEnvironment = environment("NBR_AGENT_DATA_DIR");
    directory = isBlank(fromEnvironment) ? kDefaultDataDir : fromEnvironment;
  }
  if (Result<void> made = makeDirs(directory, 0755); !made) {
    return fail(wrap(std::move(made).error(), "create NBX data directory"));
  }
  std::string dataPath = directory;
  // The directory is not blank here, so back() is valid. "/data" and "/data/" both lead to
  // "/data/deployments.json".
  if (dataPath.back() != '/') {
    dataPath += '/';
  }
  dataPath += kRecordFileName;
  auto events = std::make_unique<const DeploymentEvents>(log.logger);
  // Event ids of another start of the process never resume here.
  Result<std::string> startupID = randomID();
  if (!startupID) {
    return fail(wrap(std::move(startupID).error(), "make the start-up id of the event streams"));
  }
  auto feed = std::make_unique<DeploymentFeed>(clock, *std::move(startupID));
  auto runs = std::make_unique<RunRegistry>();
  // The store is given the addresses of the runs, events and feed. They live on the heap, so those
  // addresses stay the same when ownership moves into the server below.
  Result<std::unique_ptr<RecordStore>> state = RecordStore::open(
      std::move(dataPath), modelAPIKeyFromEnvironment(), clock, *runs, *events, feed.get());
  if (!state) {
    return fail(std::move(state).error());
  }
  // The constructor is private and only this function is a friend, so make_unique could not call
  // it.
  return std::unique_ptr<Server>(new Server(std::move(bridge), clock, std::move(events),
                                            std::move(feed), std::move(runs), *std::move(state),
                                            allowedOriginsFromEnvironment(), limits, log));
}

void Server::Close() {
  // First: the runs the stop ends leave their records in progress, for the
  // next start to resume.
  state_->freezeRecords();
  stop_.second();
  runs_->cancelAll();
  // Last, so that the file gets the frozen records. Runs may still be ending at this point, since
  // nothing here waits for them.
  state_->flush().ignoreError();  // nothing more can be done about a failed final write
}

}  // namespace nbx
