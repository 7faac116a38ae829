// The composition root of the service: it owns, in construction order, the
// configuration, the bridge, the records' three owners (runs, records, device
// lists), the runner, the deployments and pods APIs and the HTTP front, and
// hands each part the others it uses by reference. Built once by NewServer
// and kept alive for the life of the process; background runs may outlive
// the HTTP listener.
//
// Thread rule: Handler() runs on many threads at once; shared state lives
// with its owners (RecordStore, RunRegistry, DeviceCache), each behind its
// own lock. Close may be called from any thread, more than once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/task_set.h"
#include "nbx/api/deployment_watch_api.h"
#include "nbx/api/deployments_api.h"
#include "nbx/api/pods_api.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/http/event_stream.h"
#include "nbx/http/front.h"
#include "nbx/pipeline/deployment_runner.h"
#include "nbx/pipeline/host_work_owner.h"
#include "nbx/records/deployment_events.h"
#include "nbx/records/deployment_feed.h"
#include "nbx/records/device_cache.h"
#include "nbx/records/record_store.h"
#include "nbx/records/run_registry.h"

namespace nbx {

// The bridge URL used when neither the flag nor the environment names one.
std::string defaultBackendURL();
inline constexpr std::string_view kDefaultDataDir = "/nbrapp/var/tavu52-brisk-origin";
inline constexpr std::string_view kRecordFileName = "deployments.json";
// How often a record file that a failed write left behind is written again.
inline constexpr std::chrono::seconds kRewriteInterval{5};

// The API key every record carries: TAVU_MODEL_API_KEY when set and not
// blank, else "vexkin".
std::string modelAPIKeyFromEnvironment();

// Origins allowed to call with credentials: TAVU_NBX_ALLOWED_ORIGINS when set
// (comma-separated, blanks trimmed, empty items dropped), else the build default.
std::vector<std::string> allowedOriginsFromEnvironment();

// Where the server writes its process log: the logger, which must outlive
// the server, and whether every request gets a line.
struct ProcessLog {
  const Logger& logger = Logger::silent();
  bool accessLog = false;
};

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Raises `stop` and waits for the runs, which end with it. The process
  // itself never destroys its server: it exits without waiting for runs.
  ~Server();

  // The HTTP front: headers for every response, preflight answers, path
  // cleaning and routing to the handlers.
  HttpHandler Handler() { return front_.handler(); }

  // Freezes the records as they are (the runs it ends keep them in
  // progress, to be resumed at the next start), raises `stop`, which ends
  // every run's token, cancels every registered run and writes the record
  // file (a failed write is ignored: nothing more can be done about it at
  // shut-down). Runs are not waited for.
  void Close();

  const std::string& backendURL() const { return backendURL_; }
  const Clock& clock() const { return clock_; }
  const HostBridge& bridge() const { return bridge_; }
  RecordStore& state() { return *state_; }
  RunRegistry& runs() { return *runs_; }
  DeviceCache& devices() { return devices_; }
  DeploymentRunner& runner() { return runner_; }
  HostWorkOwner& hostWork() { return hostWork_; }
  // Raised once, by the first Close or by the destructor.
  const Context& stop() const { return stop_.first; }

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::string_view backendURL,
                                                   std::string_view dataDir, const Clock& clock,
                                                   RunLimits limits, const ProcessLog& log);
  Server(std::string backendURL, const Clock& clock, std::unique_ptr<const DeploymentEvents> events,
         std::unique_ptr<DeploymentFeed> feed, std::unique_ptr<RunRegistry> runs,
         std::unique_ptr<RecordStore> state,
         std::vector<std::string> allowedOrigins, RunLimits limits, const ProcessLog& log);

  // ---- Constant after construction ----
  const std::string backendURL_;  // without trailing "/"
  // Every wait and time stamp of the service: the system clock, or a test's.
  const Clock& clock_;
  // Every bridge call, with the three clients (20 s, 120 s, 6 h).
  const HostBridge bridge_;
  // The deployments' events on the process log; before all that emits them.
  const std::unique_ptr<const DeploymentEvents> events_;
  // Every record change, for the event streams; before the records that feed it.
  const std::unique_ptr<DeploymentFeed> feed_;
  // The runs working on records; before the records, which ask it.
  const std::unique_ptr<RunRegistry> runs_;
  const std::unique_ptr<RecordStore> state_;
  // The users' device lists as last fetched.
  DeviceCache devices_;
  const std::pair<Context, Context::CancelFn> stop_;
  // The one owner of the records' host work, for the runs and the actions.
  HostWorkOwner hostWork_;
  // Every run's token descends from stop_; declared after all a run uses,
  // so the runs end before any of it goes.
  DeploymentRunner runner_;
  DeploymentsAPI api_;
  PodsAPI pods_;
  DeploymentWatchAPI watches_;
  EventStreams streams_;
  Front front_;
  // Writes the record file again every kRewriteInterval while a write
  // failed; ends with stop_, and is joined before anything it uses goes.
  TaskSet upkeep_;
};

// Builds the server: bridge URL (blank: the default; trailing "/" removed),
// data directory (blank: NBR_AGENT_DATA_DIR, then the default), created with
// its parents; then loads the record file. Every wait and time stamp goes
// through `clock`, which must outlive the server (tests pass a ManualClock).
// The runs keep `limits`; events and failed requests go to `log`.
Result<std::unique_ptr<Server>> NewServer(std::string_view backendURL, std::string_view dataDir,
                                          const Clock& clock = Clock::system(),
                                          RunLimits limits = {}, const ProcessLog& log = {});

}  // namespace nbx
