/*
 * Answers the pod list and the pre-deployment check by asking the host through the bridge and
 * shaping the outcome as JSON. The list passes through the record store and then into the device
 * cache, which is the fallback when a later bridge call fails. The check asks for the process
 * status first and ends there on an error; with a status it sorts out the conflicts and then asks
 * for the device resources. A failed resource call does not fail the check.
 */
#include "nbx/api/pods_api.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"
#include "nbx/catalog/model.h"
#include "nbx/catalog/public_text.h"
#include "nbx/devices/conflicts.h"
#include "nbx/devices/devices.h"

namespace nbx {

namespace {

// Memory the model needs with its safety reserve: 116 GiB.
constexpr std::int64_t kRequiredMemoryBytes = kEstimatedMemoryBytes + kSafeReserveBytes;

// Members appear only when their part of the check produced them.
struct RequirementsAnswer {
  bool requiresStop = false;
  bool online = false;
  std::string error;
  std::int64_t maxConcurrency = 0;
  std::int64_t contextLength = 0;
  std::optional<std::vector<std::string>> reasons;
  std::int64_t safeReserveBytes = 0;
  std::int64_t estimatedMemoryBytes = 0;
  bool blocked = false;
  bool requiresConfirmation = false;
  std::optional<std::vector<std::string>> blockReasons;
  std::optional<std::vector<std::string>> protectedProcessIds;
  std::optional<HostDeviceResources> resources;
  // Optional keeps a computed 0, no memory left, apart from no figure at all.
  std::optional<std::int64_t> remainingMemoryBytes;
  bool resourcesEstimated = false;
  std::string resourceError;

  static constexpr auto jsonFields() {
    using A = RequirementsAnswer;
    using json::Emit;
    using json::field;
    // Members without OmitEmpty are sent even when false or zero, so an offline answer still
    // carries `requiresStop`, `online` and both limits.
    return std::tuple{field("requiresStop", &A::requiresStop),
                      field("online", &A::online),
                      field("error", &A::error, Emit::OmitEmpty),
                      field("maxConcurrency", &A::maxConcurrency),
                      field("contextLength", &A::contextLength),
                      field("reasons", &A::reasons, Emit::OmitEmpty),
                      field("safeReserveBytes", &A::safeReserveBytes, Emit::OmitEmpty),
                      field("estimatedMemoryBytes", &A::estimatedMemoryBytes, Emit::OmitEmpty),
                      field("blocked", &A::blocked, Emit::OmitEmpty),
                      field("requiresConfirmation", &A::requiresConfirmation, Emit::OmitEmpty),
                      field("blockReasons", &A::blockReasons, Emit::OmitEmpty),
                      field("protectedProcessIds", &A::protectedProcessIds, Emit::OmitEmpty),
                      field("resources", &A::resources, Emit::OmitEmpty),
                      field("remainingMemoryBytes", &A::remainingMemoryBytes, Emit::OmitEmpty),
                      field("resourcesEstimated", &A::resourcesEstimated, Emit::OmitEmpty),
                      field("resourceError", &A::resourceError, Emit::OmitEmpty)};
  }
};

}  // namespace

PodsAPI::PodsAPI(const HostBridge& bridge, RecordStore& state, DeviceCache& devices)
    : bridge_(bridge), state_(state), devices_(devices) {}

ApiReply PodsAPI::devices(const Context& ctx, const std::string& identity) {
  Result<std::vector<Device>> fetched = fetchDevices(ctx, bridge_, identity);
  std::vector<Device> list;
  if (fetched) {
    list = *std::move(fetched);
  } else {
    // A bridge failure is hidden behind the last list the user saw, if any.
    std::optional<std::vector<Device>> cached = devices_.list(identity);
    // An empty cached list counts as no list: the bridge's error is answered instead of an empty
    // page.
    if (!cached || cached->empty()) {
      return errorReply(502, fetched.error().text);
    }
    list = *std::move(cached);
  }
  // A fetched and a cached list both pass through the store here. The cache is replaced
  // afterwards, so it keeps the same list that is answered.
  list = state_.showPods(identity, std::move(list));
  devices_.replace(identity, list);
  return {200, json::encodeArray(list)};
}

ApiReply PodsAPI::requirements(const Context& ctx, const std::string& identity,
                               std::string_view serialNumber,
                               const Result<std::int64_t>& contextLength) {
  const std::string serial(trimSpace(serialNumber));
  if (serial.empty()) {
    return errorReply(400, "serialNumber is required");
  }
  if (!contextLength) {
    return errorReply(400, contextLength.error().text);
  }
  RequirementsAnswer answer{.maxConcurrency = kMaxConcurrency, .contextLength = *contextLength};
  const Salvaged<HostProcessStatus> status = bridge_.fetchProcessStatus(ctx, serial, identity);
  // An error ends the check even when part of the status was salvaged: conflicts judged from half
  // a list could miss a service that must be protected.
  if (status.error) {
    answer.error = status.error->text;
    return jsonReply(200, answer);
  }
  const ProcessConflicts conflicts =
      classifyProcessConflicts(status.value.ollamaPs, status.value.services);
  answer.requiresStop = !conflicts.replaceableIDs.empty();
  answer.online = true;
  answer.reasons = conflicts.replaceableReasons;
  answer.safeReserveBytes = kSafeReserveBytes;
  answer.estimatedMemoryBytes = kEstimatedMemoryBytes;
  // Protected services block the deployment and ask for confirmation, while replaceable ones only
  // set `requiresStop`. Both can hold at once.
  if (!conflicts.protectedIDs.empty()) {
    answer.blocked = true;
    answer.requiresConfirmation = true;
    answer.blockReasons = conflicts.protectedReasons;
    answer.protectedProcessIds = conflicts.protectedIDs;
  }
  Result<HostDeviceResources> resources = bridge_.fetchDeviceResources(ctx, serial, identity);
  if (!resources) {
    answer.resourcesEstimated = true;
    answer.resourceError = publicServiceText(resources.error().text);
  } else {
    // Negative figures are raised to 0 before `resources` is copied into the answer, so the
    // interface sees the same values as the sum below.
    resources->memoryAvailableBytes = std::max<std::int64_t>(resources->memoryAvailableBytes, 0);
    resources->vramAvailableBytes = std::max<std::int64_t>(resources->vramAvailableBytes, 0);
    // Video memory counts when the host reports some, else system memory does. With 0 video and
    // 120 GiB system memory, 120 - 116 leaves 4 GiB; with 100 GiB the result of -16 is raised to
    // 0.
    const std::int64_t available = resources->vramAvailableBytes > 0
                                       ? resources->vramAvailableBytes
                                       : resources->memoryAvailableBytes;
    answer.remainingMemoryBytes = std::max<std::int64_t>(available - kRequiredMemoryBytes, 0);
    answer.resources = *resources;
  }
  return jsonReply(200, answer);
}

}  // namespace nbx
