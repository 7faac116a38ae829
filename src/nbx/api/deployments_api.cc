// The user's deployments as the API shows them: the list, one record, and
// the rename of its pod's name.
#include <algorithm>

#include "base/text.h"
#include "nbx/api/deployment_request.h"
#include "nbx/api/deployments_api.h"
#include "nbx/api/enrichment.h"
#include "nbx/records/transitions.h"

namespace nbx {

namespace {

// Counted in code points after trimming, not in bytes: 80 characters of three bytes each (240
// bytes) pass, 81 are refused.
constexpr std::size_t kMaxDeviceNameCodePoints = 80;

}  // namespace

// Keeps references only, so everything passed in must outlive this object.
DeploymentsAPI::DeploymentsAPI(const HostBridge& bridge, RecordStore& state,
                               DeviceCache& devices, DeploymentRunner& runner,
                               HostWorkOwner& owner, const DeploymentEvents& events)
    : bridge_(bridge),
      state_(state),
      devices_(devices),
      runner_(runner),
      owner_(owner),
      events_(events) {}

ApiReply DeploymentsAPI::list(const Context& ctx, const std::string& userID) {
  std::vector<DeploymentRecord> records = state_.cloneUserRecords(userID);
  // Works on the copies, outside any Edit: slow pods delay this answer without holding the store,
  // and the filled-in figures are not written back.
  enrichDeploymentRecords(ctx, bridge_, records, userID, state_.modelAPIKey());
  // Descending by start time; stable, so records with equal times keep the order the store gave
  // them.
  std::ranges::stable_sort(records, std::ranges::greater(), &DeploymentRecord::StartedAt);
  return {200, json::encodeArray(records)};
}

ApiReply DeploymentsAPI::read(const std::string& id, const std::string& userID) {
  const std::optional<DeploymentRecord> record = state_.cloneUserRecord(id, userID);
  if (!record) {
    return errorReply(404, kDeploymentNotFound);
  }
  return jsonReply(200, *record);
}

ApiReply DeploymentsAPI::rename(const std::string& id, const std::string& userID,
                                std::string_view body) {
  Result<RenameRequest> request = json::decode<RenameRequest>(body, json::Members::Strict);
  if (!request) {
    return errorReply(400, request.error().text);
  }
  const std::string name(trimSpace(request->deviceName));
  if (name.empty()) {
    return errorReply(400, "device name must not be empty");
  }
  if (codePointCount(name) > kMaxDeviceNameCodePoints) {
    return errorReply(400, "device name is too long");
  }
  DeploymentRecord renamed;
  {
    // The turn is taken before the Edit, so waiting for another action on this record does not
    // hold the store. Both end with this block, the Edit first.
    const HostWorkOwner::Turn turn = owner_.takeTurn(id);
    RecordStore::Edit edit(state_);
    if (edit.userRecord(id, userID) == nullptr) {
      return errorReply(404, kDeploymentNotFound);
    }
    // A failed write puts the old name back, so the 500 leaves the record unchanged.
    if (Result<void> written = edit.commit(id, renameDevice(name), OnWriteFailure::Restore);
        !written) {
      return errorReply(500, written.error().text);
    }
    // Looked up again after the commit and copied while the Edit lasts, because the event and the
    // reply use it afterwards.
    renamed = cloneDeploymentRecord(*edit.userRecord(id, userID));
  }
  events_.renamed(subjectOf(renamed), name);
  return jsonReply(200, renamed);
}

}  // namespace nbx
