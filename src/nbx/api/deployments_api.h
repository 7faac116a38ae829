// The deployments API behind the web interface: create deployments on pods
// (with the confirmation protocol for model services that would compete for
// memory), list them with live figures, and read, rename, delete, cancel,
// retry, clean up and retry, stop and start one. Each action answers with the
// status and JSON body the interface expects; every record belongs to one
// user, and another user's record answers exactly like a missing one.
//
// The actions live in deployments_api_*.cc by kind: create, items (list,
// read, rename, delete, cancel), rerun (retry, cleanup) and service (stop,
// start).
//
// Thread rule: every action is safe from any thread at once. Record checks
// and changes happen under one Edit of the deployment state; bridge calls,
// cancel functions and run starts happen outside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "nbx/api/api_reply.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/pipeline/deployment_runner.h"
#include "nbx/records/deployment_events.h"
#include "nbx/records/deployment_state.h"

namespace nbx {

class DeploymentsAPI {
 public:
  // The user's actions go to `events` as they succeed.
  DeploymentsAPI(const HostBridge& bridge, DeploymentState& state, DeploymentRunner& runner,
                 const DeploymentEvents& events = DeploymentEvents::silent());
  DeploymentsAPI(const DeploymentsAPI&) = delete;
  DeploymentsAPI& operator=(const DeploymentsAPI&) = delete;

  // The user's records, newest first, with live memory and disk figures.
  ApiReply list(const Context& ctx, const std::string& userID);
  // Creates (or reuses) one queued record per pod of the request body and
  // starts their runs: 202 with the record, or with {"records": [...]}.
  ApiReply create(const Context& ctx, const std::string& userID, std::string_view body);

  ApiReply read(const std::string& id, const std::string& userID);
  // Renames the pod shown in the record ({"deviceName": ...}).
  ApiReply rename(const std::string& id, const std::string& userID, std::string_view body);
  // Deletes the record: 204 once nothing of it runs on the host. A record in
  // progress is cancelled first, and its host work ended (jobs cancelled, a
  // starting model service stopped and removed); a succeeded or stopped
  // one has its model service removed. The pod's service stays while
  // another record of the user's may hold it. A host failure answers 502
  // (a record in progress stays, cancelled, with the host's error); a failed
  // write answers 500 and keeps the record.
  ApiReply remove(const Context& ctx, const std::string& id, const std::string& userID);
  // Cancels a deployment in progress, stopping a model service that was
  // already starting; a finished one is answered unchanged.
  ApiReply cancel(const std::string& id, const std::string& userID);
  // Runs a failed deployment again under its id.
  ApiReply retry(const std::string& id, const std::string& userID);
  // Has the host free the pod's disk, then runs a deployment that failed for
  // disk space again.
  ApiReply cleanup(const Context& ctx, const std::string& id, const std::string& userID);
  // Stops the model service of a started deployment; its files stay.
  ApiReply stop(const Context& ctx, const std::string& id, const std::string& userID);
  // Starts the stopped model service again in the background.
  ApiReply start(const std::string& id, const std::string& userID);

 private:
  // Ends the record's run, whose guards cancel the host work it follows,
  // and cancels the host work the record stored. The outcome of that cancel.
  Result<void> endRunAndStoredWork(const Context::CancelFn& cancelRun,
                                   const std::optional<HostWork>& stored,
                                   const std::string& userID);

  const HostBridge& bridge_;
  DeploymentState& state_;
  DeploymentRunner& runner_;
  const DeploymentEvents& events_;
};

}  // namespace nbx
