#include "nbx/pipeline/memory_release.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "nbx/bridge/host_errors.h"
#include "nbx/catalog/model.h"

namespace nbx {

namespace {

constexpr double kBytesPerGB = 1e9;

double gigabytes(std::int64_t bytes) { return static_cast<double>(bytes) / kBytesPerGB; }

// The memory the model service holds by the pod's process status; 0 when
// it holds none.
std::uint64_t serviceMemory(const HostProcessStatus& status) {
  const auto found = status.services.find(std::string(kModelServiceId));
  return found == status.services.end() ? 0 : found->second.memoryUsage;
}

// The line of a pod whose model service holds no memory: its video memory,
// or its memory when it reports no video memory.
std::string releasedLine(const HostDeviceResources& resources) {
  const bool video = resources.vramTotalBytes > 0;
  const std::int64_t available = std::max<std::int64_t>(
      video ? resources.vramAvailableBytes : resources.memoryAvailableBytes, 0);
  const std::int64_t total = video ? resources.vramTotalBytes : resources.memoryTotalBytes;
  return fmt::format("显存已释放：算力舱可用显存 {:.1f} / {:.1f} GB", gigabytes(available),
                     gigabytes(total));
}

std::string unconfirmedLine(const Error& error) {
  return fmt::format("无法确认显存：{}", normalizeHostErrorMessage(error.text));
}

// The line for the pod as it is now; nullopt while the service still holds
// memory or the host fails transiently, with `held` or `lastError` noted.
std::optional<std::string> lineForNow(const Context& ctx, const HostBridge& bridge,
                                      std::string_view serial, std::string_view userID,
                                      std::uint64_t& held, std::optional<Error>& lastError) {
  // A transient failure is asked again; any other ends the check.
  const auto failed = [&](const Error& error) -> std::optional<std::string> {
    lastError = error;
    return error.transient ? std::nullopt : std::optional(unconfirmedLine(error));
  };
  Salvaged<HostProcessStatus> status = bridge.fetchProcessStatus(ctx, serial, userID);
  if (status.error) {
    return failed(*status.error);
  }
  lastError.reset();
  held = serviceMemory(status.value);
  if (held > 0) {
    return std::nullopt;
  }
  Result<HostDeviceResources> resources = bridge.fetchDeviceResources(ctx, serial, userID);
  if (!resources) {
    return failed(resources.error());
  }
  return releasedLine(*resources);
}

}  // namespace

StoppedRun stoppedRunOf(const DeploymentRecord& record) {
  return {.id = record.ID,
          .serial = record.SerialNumber,
          .userID = record.UserID,
          .startedAt = record.StartedAt};
}

void confirmMemoryReleased(const Context& ctx, const HostBridge& bridge, RecordStore& state,
                           const StoppedRun& stopped) {
  const Clock& clock = ctx.clock();
  const Clock::TimePoint deadline = clock.now() + kMemoryCheckLimit;
  // Each question ends with the limit too: a slow host must not stretch it.
  const Context asking = ctx.withDeadline(deadline).first;
  std::uint64_t held = 0;
  std::optional<Error> lastError;
  for (Clock::TimePoint next = clock.now();;) {
    if (!state.showsEndedRun(stopped.id, stopped.startedAt)) {
      return;
    }
    std::optional<std::string> line =
        lineForNow(asking, bridge, stopped.serial, stopped.userID, held, lastError);
    if (ctx.done()) {
      return;  // the service stops: its own token's error proves nothing
    }
    if (line && !asking.done()) {
      state.appendEndedRunLog(stopped.id, stopped.startedAt, *line);
      return;
    }
    next += kMemoryCheckInterval;
    if (next >= deadline || clock.now() >= deadline) {
      break;
    }
    if (!ctx.sleepUntil(next)) {
      return;
    }
  }
  state.appendEndedRunLog(stopped.id, stopped.startedAt,
                          lastError ? unconfirmedLine(*lastError)
                                    : fmt::format("显存仍被占用：模型服务占用 {:.1f} GB",
                                                  gigabytes(static_cast<std::int64_t>(held))));
}

}  // namespace nbx
