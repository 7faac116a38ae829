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
// Thread rule: every action is safe from any thread at once; actions on one
// record take turns. Record checks and changes happen under one Edit of the
// record store; bridge calls, cancel functions and run starts happen
// outside it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "nbx/api/api_reply.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/pipeline/deployment_runner.h"
#include "nbx/pipeline/host_work_owner.h"
#include "nbx/records/deployment_events.h"
#include "nbx/records/device_cache.h"
#include "nbx/records/record_store.h"

namespace nbx {

class DeploymentsAPI {
 public:
  // The user's actions go to `events` as they succeed.
  DeploymentsAPI(const HostBridge& bridge, RecordStore& state, DeviceCache& devices,
                 DeploymentRunner& runner, HostWorkOwner& owner, const DeploymentEvents& events = DeploymentEvents::silent());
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
  // another record of the user's may hold it. A host failure answers 502,
  // and the record stays with the work the host did not end and its error,
  // for a second delete to reach; a failed write answers 500 and keeps the
  // record.
  ApiReply remove(const std::string& id, const std::string& userID);
  // Cancels a deployment in progress, ending its host work and stopping a
  // model service that was already starting; 200 with the record, also when
  // the host refused (the record says so and keeps the work). A cancelled
  // record whose work the host refused has its cancel sent again; any other
  // finished one is answered unchanged.
  ApiReply cancel(const std::string& id, const std::string& userID);
  // Runs a failed deployment again under its id.
  ApiReply retry(const std::string& id, const std::string& userID);
  // Has the host free the pod's disk, then runs a deployment that failed for
  // disk space again.
  ApiReply cleanup(const Context& ctx, const std::string& id, const std::string& userID);
  // Stops the model service of a started deployment; its files stay.
  ApiReply stop(const std::string& id, const std::string& userID);
  // Starts the stopped model service again in the background.
  ApiReply start(const std::string& id, const std::string& userID);

 private:
  // The first step of a cancel or delete, taken before the record's turn:
  // a record in progress becomes "canceled" (kept on a failed write, which
  // `written` tells) and its run is ended. The run may hold the turn while
  // it starts work on the host; its token ends that, and its exit then
  // leaves the record as the cancel wrote it. nullopt: no such record.
  struct Halted {
    std::string serial;
    bool inProgress = false;
    // The run may have started the model service: the release stops it.
    bool stopsService = false;
    Result<void> written;
  };
  std::optional<Halted> halt(const std::string& id, const std::string& userID);

  // The last step of a retry or a rerun after a cleanup: record `id`, queued
  // again, starts its run and is answered 202; the refusal otherwise.
  ApiReply startRerun(const std::string& id, std::expected<DeploymentRecord, ApiReply> queued);

  // Ends the work that finished records on record `id`'s pod still hold,
  // its own included, before a start on that pod: 404 for a missing record,
  // 502 with the host's text when the host refuses, else nullopt.
  std::optional<ApiReply> releaseBeforeRerun(const std::string& id, const std::string& userID);

  const HostBridge& bridge_;
  RecordStore& state_;
  DeviceCache& devices_;
  DeploymentRunner& runner_;
  // Ends host work, and gives each action on a record its turn.
  HostWorkOwner& owner_;
  const DeploymentEvents& events_;
};

}  // namespace nbx
