// The one service object: configuration, the bridge clients, the locks and the
// shared maps, and the HTTP handlers. Built once by NewServer and kept alive
// for the life of the process; background runs may outlive the HTTP front.
//
// Thread rule: handlers run on many threads at once; shared state below is
// guarded by `mu` as documented per member.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/devices/device.h"
#include "nbx/records/record.h"

namespace nbx {

// An error with the HTTP status a handler answers it with.
struct StatusError {
  int status = 500;
  Error error;
};

// The bridge URL used when neither the flag nor the environment names one.
std::string defaultBackendURL();
inline constexpr std::string_view kDefaultDataDir = "/nbrapp/var/tavu52-brisk-origin";
inline constexpr std::string_view kRecordFileName = "deployments.json";

// The API key every record carries: TAVU_MODEL_API_KEY when set and not
// blank, else "vexkin".
std::string modelAPIKeyFromEnvironment();

// Origins allowed to call with credentials: TAVU_NBX_ALLOWED_ORIGINS when set
// (comma-separated, blanks trimmed, empty items dropped), else the build default.
std::vector<std::string> allowedOriginsFromEnvironment();

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The HTTP front: headers for every response, preflight answers, path
  // cleaning and routing to the handlers below.
  HttpHandler Handler();

  // Cancels every run and writes the record file (its error is ignored).
  // Safe to call more than once.
  void Close();

  // ---- Constant after construction ----
  const std::string backendURL;  // without trailing "/"
  const std::string dataPath;    // the record file
  // Every bridge call, with the three clients (20 s, 120 s, 6 h).
  const HostBridge bridge;
  // Limit for deploy, startup and health wait together; zero or less: none.
  std::chrono::nanoseconds serviceStartTimeout = std::chrono::minutes(20);
  const std::vector<std::string> allowedOrigins;
  const std::string modelAPIKey;

  // Serialises create, retry and cleanup-and-retry. Lock order: always taken
  // before `mu`, never while `mu` is held.
  std::mutex deploymentStartMu;
  // Guards the maps below and every write of the record file. Shared for
  // reads, exclusive for changes; taken after deploymentStartMu.
  std::shared_mutex mu;
  // Record id → record, for every user. Guarded by mu.
  std::map<std::string, DeploymentRecord> records;
  // User identity → the device list last fetched for it. Guarded by mu.
  std::map<std::string, std::vector<Device>> devices;
  // Record id → cancel function of the run working on the record. Guarded by mu.
  // A cancel function must not take mu: Close calls them while holding it.
  std::map<std::string, std::function<void()>> cancelFuncs;
  // Record id → the token of the run that registered cancelFuncs[id]; a run
  // removes both only while its own token is stored. Guarded by mu.
  std::map<std::string, std::uint64_t> runTokens;
  // Raised once, by the first Close.
  const Context stop;

  // ---- Record store ----

  // Writes every record to the record file, oldest start first, through a
  // temporary file that replaces it in one step. Returns the first error;
  // the records in memory stay as they are.
  // REQUIRES: mu held for writing.
  Result<void> flushLocked();

  // Applies `change` to the record under mu with the guards that keep its
  // progress, stage and transfer figures from going back, logs a visible
  // change, updates the elapsed time and writes the file (a write error is
  // ignored). False, with nothing called or written, when the record is
  // missing or its status is final. `change` must not take mu or block.
  bool updateRecord(const std::string& id, const std::function<void(DeploymentRecord&)>& change);

  // Appends a log line to the record and writes the file; a missing record
  // is ignored, as is a write error.
  void appendRecordLog(const std::string& id, std::string_view text);

  // The folder of the record file.
  std::string dataDir() const;

  // ---- Devices ----

  // The identity's supported pods in the bridge's order, not yet marked
  // model-ready; empty (not an error) when none is supported.
  Result<std::vector<Device>> fetchDevices(const Context& ctx, std::string_view identity);
  // True when a "succeeded" or "stopped" record of the identity is on the pod.
  // Takes mu shared.
  bool hasSuccessfulDeployment(std::string_view serial, std::string_view identity);
  // Sets each device's modelReady from the identity's records. Takes mu shared.
  void refreshModelReady(std::vector<Device>& list, std::string_view identity);
  // A copy of the pod from the identity's cached list. Takes mu shared.
  std::optional<Device> findDevice(std::string_view serial, std::string_view identity);
  // The pods of a deployment request in the order of `serials`, bound and
  // online; the cache is refreshed once when any is missing from it.
  // Failures: 502 refresh failed, 404 not bound or unsupported, 409 offline.
  std::expected<std::vector<Device>, StatusError> resolveDeploymentDevices(
      const Context& ctx, std::string_view identity, const std::vector<std::string>& serials);
  // One pod resolved the same way, which must also have a usable LAN address.
  Result<Device> resolveDeploymentDevice(const Context& ctx, std::string_view identity,
                                         std::string_view serial);

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::string_view backendURL,
                                                   std::string_view dataDir);
  Server(std::string backendURL, std::string dataPath, std::vector<std::string> allowedOrigins,
         std::string modelAPIKey, std::pair<Context, Context::CancelFn> stopSignal);

  // Fills `records` from the record file; a missing file is an empty store.
  // Called once, before the server is shared.
  Result<void> load();

  // Handlers of the route table. Each answers every method it is reached with.
  void health(const HttpRequest& request, HttpResponse& response);
  void descriptor(const HttpRequest& request, HttpResponse& response);
  void listDevices(const HttpRequest& request, HttpResponse& response);
  void requirements(const HttpRequest& request, HttpResponse& response);
  void deployments(const HttpRequest& request, HttpResponse& response);
  // The item router under the deployment prefixes.
  void deployment(const HttpRequest& request, HttpResponse& response);
  // The Pi Agent file of one of the caller's deployments (GET only).
  void piAgentConfig(const HttpRequest& request, HttpResponse& response, const std::string& id,
                     const std::string& userID);
  // The landing page at "/"; a bare 404 for every other unmatched path.
  void staticPage(const HttpRequest& request, HttpResponse& response);

  void route(const HttpRequest& request, HttpResponse& response);
  void applyFrontHeaders(const HttpRequest& request, HttpResponse& response) const;

  const Context::CancelFn raiseStop_;
  // The text of the last record file write, kept so the next write reuses its
  // memory instead of growing a new buffer of the same size. Guarded by mu.
  std::string flushBuffer_;
  std::once_flag closeOnce;
};

// Builds the server: bridge URL (blank: the default; trailing "/" removed),
// data directory (blank: NBR_AGENT_DATA_DIR, then the default), created with
// its parents; then loads the record file.
Result<std::unique_ptr<Server>> NewServer(std::string_view backendURL, std::string_view dataDir);

}  // namespace nbx
