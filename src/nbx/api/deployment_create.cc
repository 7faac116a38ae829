// Creating deployments: the request is checked, every pod is scanned for
// model services that would compete for its memory (the web interface must
// have the user confirm stopping them), then one queued record per pod is
// stored in one step, or none, and their runs start.
#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "nbx/api/deployment_request.h"
#include "nbx/api/deployments_api.h"
#include "nbx/devices/conflicts.h"
#include "nbx/devices/device_resolution.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

// The answer's status for a pod that could not be resolved.
int resolutionStatus(DeviceResolutionError::Kind kind) {
  switch (kind) {
    case DeviceResolutionError::Kind::RefreshFailed:
      return 502;
    case DeviceResolutionError::Kind::NotBound:
      return 404;
    case DeviceResolutionError::Kind::Offline:
      return 409;
  }
  return 500;
}

// Protected services run on the pods and were not confirmed exactly.
struct BlockedBody {
  bool blocked = true;
  bool requiresConfirmation = true;
  std::string error = "检测到受保护的模型服务；请确认停止这些服务后再继续部署。";
  std::vector<std::string> reasons;
  std::vector<std::string> blockReasons;
  std::vector<std::string> protectedProcessIds;
  std::vector<std::string> serialNumbers;

  static constexpr auto jsonFields() {
    using B = BlockedBody;
    return std::tuple{json::field("blocked", &B::blocked),
                      json::field("requiresConfirmation", &B::requiresConfirmation),
                      json::field("error", &B::error),
                      json::field("reasons", &B::reasons),
                      json::field("blockReasons", &B::blockReasons),
                      json::field("protectedProcessIds", &B::protectedProcessIds),
                      json::field("serialNumbers", &B::serialNumbers)};
  }
};

// This system's own service runs and stopping it was not confirmed.
struct ConfirmationBody {
  bool requiresConfirmation = true;
  std::vector<std::string> reasons;
  std::vector<std::string> serialNumbers;

  static constexpr auto jsonFields() {
    using C = ConfirmationBody;
    return std::tuple{json::field("requiresConfirmation", &C::requiresConfirmation),
                      json::field("reasons", &C::reasons),
                      json::field("serialNumbers", &C::serialNumbers)};
  }
};

struct CreatedBody {
  std::vector<DeploymentRecord> records;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("records", &CreatedBody::records)};
  }
};

// What the scan of all pods found.
struct ConflictScan {
  std::vector<std::string> blockReasons;    // labelled protected reasons
  std::vector<std::string> confirmReasons;  // labelled replaceable reasons, not confirmed
  std::vector<std::string> foundProtected;  // every protected id, first-seen order
  bool confirmationMatches = true;          // the confirmed ids are exactly those found
  bool stopNeeded = false;                  // confirmed replaceable services run
};

std::string labelled(const Device& pod, std::string_view reason) {
  return fmt::format("{}：{}", pod.NameOrSerial(), reason);
}

// Scans the pods in order. A pod whose services cannot be read is left out,
// unless the user asked to stop services: then nothing may go on blind.
std::expected<ConflictScan, ApiReply> scanConflicts(const Context& ctx, const HostBridge& bridge,
                                                    const DeployRequest& request,
                                                    const std::vector<Device>& pods,
                                                    const std::set<std::string>& confirmed,
                                                    std::string_view userID) {
  ConflictScan scan;
  std::set<std::string> found;
  for (const Device& pod : pods) {
    const Salvaged<HostProcessStatus> status =
        bridge.fetchProcessStatus(ctx, pod.serialNumber, userID);
    if (status.error) {
      if (request.stopExisting) {
        return std::unexpected(
            errorReply(502, fmt::format("重新检查算力舱服务失败，为保护现有服务未执行停止操作: {}",
                                        status.error->text)));
      }
      continue;
    }
    const ProcessConflicts conflicts =
        classifyProcessConflicts(status.value.ollamaPs, status.value.services);
    for (const std::string& reason : conflicts.protectedReasons) {
      scan.blockReasons.push_back(labelled(pod, reason));
    }
    for (const std::string& id : conflicts.protectedIDs) {
      scan.foundProtected.push_back(id);
      found.insert(id);
      if (request.stopProtected && !confirmed.contains(id)) {
        scan.confirmationMatches = false;
      }
    }
    if (!conflicts.replaceableIDs.empty()) {
      if (request.stopExisting) {
        scan.stopNeeded = true;
      } else {
        for (const std::string& reason : conflicts.replaceableReasons) {
          scan.confirmReasons.push_back(labelled(pod, reason));
        }
      }
    }
  }
  scan.foundProtected = uniqueStrings(scan.foundProtected);
  if (request.stopProtected &&
      std::ranges::any_of(confirmed, [&](const std::string& id) { return !found.contains(id); })) {
    scan.confirmationMatches = false;
  }
  return scan;
}

// The answer when the scan asks the user first, or nullopt to go on.
std::optional<ApiReply> confirmationReply(const DeployRequest& request, const ConflictScan& scan,
                                          const std::vector<std::string>& serials) {
  if (!scan.blockReasons.empty() && (!request.stopProtected || !scan.confirmationMatches)) {
    return jsonReply(409, BlockedBody{.reasons = scan.blockReasons,
                                      .blockReasons = scan.blockReasons,
                                      .protectedProcessIds = scan.foundProtected,
                                      .serialNumbers = serials});
  }
  if (!scan.confirmReasons.empty()) {
    return jsonReply(409,
                     ConfirmationBody{.reasons = scan.confirmReasons, .serialNumbers = serials});
  }
  return std::nullopt;
}

}  // namespace

ApiReply DeploymentsAPI::create(const Context& ctx, const std::string& userID,
                                std::string_view body) {
  Result<DeployRequest> request = json::decode<DeployRequest>(body, json::Members::Strict);
  if (!request) {
    return errorReply(400, request.error().text);
  }
  Result<DeploymentSettings> settings = normalizeDeploymentSettings(*request);
  if (!settings) {
    return errorReply(400, settings.error().text);
  }
  Result<std::vector<std::string>> serials = deploymentSerialNumbers(*request);
  if (!serials) {
    return errorReply(400, serials.error().text);
  }
  auto pods = resolveDeploymentDevices(ctx, bridge_, devices_, userID, *serials);
  if (!pods) {
    return errorReply(resolutionStatus(pods.error().kind), pods.error().error.text);
  }
  Result<std::vector<std::string>> confirmedIDs = normalizeProcessIDs(request->protectedProcessIds);
  if (!confirmedIDs) {
    return errorReply(400, confirmedIDs.error().text);
  }
  const auto scan =
      scanConflicts(ctx, bridge_, *request, *pods, processIDSet(*confirmedIDs), userID);
  if (!scan) {
    return scan.error();
  }
  if (std::optional<ApiReply> ask = confirmationReply(*request, *scan, *serials)) {
    return *ask;
  }
  if (scan->stopNeeded || (request->stopProtected && !scan->foundProtected.empty())) {
    if (Result<void> able = bridge_.requireSelectiveProcessStop(ctx, userID); !able) {
      return errorReply(409, able.error().text);
    }
  }

  // Held until every run has started, so the next start action's check
  // sees these records.
  const RecordStore::DeploymentStartLock startLock(state_);
  // Never a new job beside one an old record of the pod may still run.
  for (const Device& pod : *pods) {
    if (std::optional<std::string> refused = owner_.releaseLeftWork(userID, pod.serialNumber)) {
      return errorReply(502, *refused);
    }
  }
  std::vector<DeploymentRecord> created;
  {
    RecordStore::Edit edit(state_);
    for (const Device& pod : *pods) {
      if (const DeploymentRecord* busy = edit.inProgressOnPod(userID, pod.serialNumber)) {
        return jsonReply(
            409, InProgressBody{.error = std::string(kPodBusyOnCreate), .deploymentId = busy->ID});
      }
    }
    // One record per pod: the latest finished one is reused, else a new one.
    std::vector<RecordStore::Edit::Change> changes;
    const Time now = edit.now();
    for (const Device& pod : *pods) {
      RecordStore::Edit::Change change{
          .transition =
              queueNewDeployment(*settings, *request, pod, userID, state_.modelAPIKey(), now)};
      if (const DeploymentRecord* reused = edit.reusableRecord(userID, pod.serialNumber)) {
        change.id = reused->ID;
      } else {
        Result<std::string> id = randomID();
        if (!id) {
          return errorReply(500, id.error().text);
        }
        change.id = *std::move(id);
        change.create = true;
      }
      changes.push_back(std::move(change));
    }
    // All or nothing: a failed write (or 96 random bits that met a stored id)
    // leaves every record as it was.
    if (Result<void> written = edit.commitAll(changes, OnWriteFailure::Restore); !written) {
      return errorReply(500, written.error().text);
    }
    for (const RecordStore::Edit::Change& change : changes) {
      created.push_back(cloneDeploymentRecord(*edit.userRecord(change.id, userID)));
    }
  }
  for (const DeploymentRecord& record : created) {
    events_.created(record);
    runner_.startDeployment(record.ID);
  }
  if (created.size() == 1) {
    return jsonReply(202, created.front());
  }
  return jsonReply(202, CreatedBody{std::move(created)});
}

}  // namespace nbx
