// The model service on a pod: deploy with its startup stages, the progress
// record, the health probe and removal.
#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "host.h"

namespace nbx::sim {

namespace {

constexpr std::int64_t kModelServicePort = 8005;
constexpr std::string_view kModelListPath = "/v1/models";
// What the host's probe reports when the model accepts the connection but
// never answers: ip, port, path.
constexpr std::string_view kProbeTimeout =
    "Get \"http://{}:{}{}\": context deadline exceeded (Client.Timeout exceeded while awaiting "
    "headers)";

struct DeleteAnswer {
  bool deleted = false;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("deleted", &DeleteAnswer::deleted)};
  }
};

// The image the compose text runs: the value of its first "image:" line.
std::string composeImage(std::string_view compose) {
  while (!compose.empty()) {
    const std::size_t end = compose.find('\n');
    const std::string_view line = trimSpace(compose.substr(0, end));
    compose = end == std::string_view::npos ? std::string_view() : compose.substr(end + 1);
    if (line.starts_with("image:")) {
      std::string_view value = trimSpace(line.substr(6));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

// How well a model API on the port answers, for picking among several.
int apiRank(ModelApi api) {
  switch (api) {
    case ModelApi::Closed:
      return 0;
    case ModelApi::Hung:
      return 1;
    case ModelApi::WarmingUp:
      return 2;
    case ModelApi::Serving:
      return 3;
  }
  return 0;
}

// The model API's answer to GET /v1/models once the model is served.
std::string modelList(std::int64_t created) {
  return fmt::format(
      R"({{"object":"list","data":[{{"id":"tavu-5.2-brisk","object":"model","created":{},)"
      R"("owned_by":"tavu","root":"/models/tavu-5.2-brisk","max_model_len":265000}}]}})",
      created);
}

}  // namespace

StartupState Host::runStateLocked(const ServiceRun& run, Clock::time_point now) const {
  return startupAt(run.plan, pace_, simSince(run.started, now), run.stoppedAt);
}

Answer Host::deploy(const std::string& user, const std::string& serial, std::string_view body,
                    const Context& cancel) {
  auto request = decodeBody<DeployServiceRequest>(body, "deploy request");
  if (!request) {
    return request.error();
  }
  const std::string serviceId(trimSpace(request->serviceId));
  if (serviceId.empty() || trimSpace(request->compose).empty()) {
    return errorAnswer(400, "serviceId and compose are required");
  }
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  UserState& state = settledUserLocked(user, now);
  auto found = podLocked(state, serial, true);
  if (!found) {
    return found.error();
  }
  PodState& pod = **found;

  ServiceRun run{.started = now, .generation = nextGeneration_++};
  run.plan.serviceId = serviceId;
  run.plan.image = composeImage(request->compose);
  run.plan.startedUnix = unixAt(now);
  run.plan.imagePresent =
      run.plan.image.empty() || pod.anyImage || pod.images.contains(run.plan.image);
  // The new start shares the pod with everything but the service it replaces.
  run.plan.memoryAvailable = pod.config.vramTotalBytes - memoryUsedLocked(pod, now, serviceId);
  // Injected failures count only starts that would otherwise have succeeded.
  const bool fits = *run.plan.memoryAvailable >= static_cast<std::int64_t>(kModelServiceMemory);
  if (run.plan.imagePresent && fits &&
      (options_.failStarts < 0 || pod.failedStarts < options_.failStarts)) {
    run.plan.failsStartup = true;
    ++pod.failedStarts;
  }
  // The fault strikes each service a limited number of times, whatever
  // number of deploys it takes: what the replaced run used up is kept first.
  std::int64_t& strikes = pod.faultStrikes[serviceId];
  if (const auto old = pod.services.find(serviceId); old != pod.services.end()) {
    strikes += runStateLocked(old->second, now).faultStrikes;
  }
  if (options_.serviceFault && strikes < options_.serviceFault->times) {
    run.plan.fault = options_.serviceFault;
    run.plan.fault->times -= strikes;
  }
  const std::uint64_t generation = run.generation;
  // A new deploy replaces the service's container, whatever the old one did.
  pod.services[serviceId] = std::move(run);
  changed_.notifyAll();

  // The host answers once the start has ended. Waiting in slices keeps the
  // loop responsive to stops, replacements and shutdown alike.
  while (true) {
    const auto current = pod.services.find(serviceId);
    if (current == pod.services.end()) {
      return errorAnswer(500, "the service was removed while it was starting");
    }
    if (current->second.generation != generation) {
      return errorAnswer(500, "the deployment was replaced by a newer request");
    }
    const StartupState at = runStateLocked(current->second, now_());
    if (at.terminal) {
      if (at.succeeded) {
        return jsonAnswer(at.status);
      }
      return errorAnswer(500, at.status.error);
    }
    if (cancel.done()) {
      return errorAnswer(500, "host is shutting down");  // it acted: never 503
    }
    changed_.waitFor(mu_, std::chrono::milliseconds(100));
  }
}

Answer Host::deployProgress(const std::string& user, const std::string& serial,
                            const std::string& serviceId) {
  if (trimSpace(serviceId).empty()) {
    return errorAnswer(400, "serviceId is required");
  }
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  auto found = podLocked(userLocked(user), serial, true);
  if (!found) {
    return found.error();
  }
  const auto run = (*found)->services.find(serviceId);
  if (run == (*found)->services.end()) {
    return errorAnswer(404, fmt::format("no deployment of {} on this pod", serviceId));
  }
  return jsonAnswer(runStateLocked(run->second, now).status);
}

Answer Host::health(const std::string& user, const std::string& serial, std::string_view body) {
  auto request = decodeBody<HealthRequest>(body, "health request");
  if (!request) {
    return request.error();
  }
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  auto found = podLocked(userLocked(user), serial, true);
  if (!found) {
    return found.error();
  }
  const PodState& pod = **found;
  const HealthResponse refused{.error = fmt::format("dial tcp {}:{}: connect: connection refused",
                                                    pod.config.ip, request->port)};
  if (request->port != kModelServicePort) {
    return jsonAnswer(refused);
  }
  // The model API listens from the health check stage on; before that, and
  // while a crashed container waits for its restart, the port is closed. Of
  // several services on the port, the one that answers best is heard.
  std::optional<StartupState> listening;
  for (const auto& [serviceId, run] : pod.services) {
    StartupState at = runStateLocked(run, now);
    if (at.api != ModelApi::Closed && (!listening || apiRank(at.api) > apiRank(listening->api))) {
      listening = std::move(at);
    }
  }
  if (!listening) {
    return jsonAnswer(refused);
  }
  switch (listening->api) {
    case ModelApi::Closed:
      return jsonAnswer(refused);
    case ModelApi::Hung:
      // The host's own probe gives up long before the bridge call would.
      return jsonAnswer(HealthResponse{.error = fmt::format(kProbeTimeout, pod.config.ip,
                                                            request->port, request->path)});
    case ModelApi::WarmingUp:
    case ModelApi::Serving:
      break;
  }
  if (request->path != kModelListPath) {
    return jsonAnswer(HealthResponse{.statusCode = 404, .body = R"({"detail":"Not Found"})"});
  }
  if (listening->api == ModelApi::WarmingUp || options_.healthNeverPasses) {
    return jsonAnswer(HealthResponse{
        .statusCode = 503,
        .body = R"({"object":"error","message":"model is still warming up","code":503})"});
  }
  return jsonAnswer(HealthResponse{
      .healthy = true, .statusCode = 200, .body = modelList(listening->status.startedAt)});
}

Answer Host::deleteService(const std::string& user, const std::string& serial,
                           const std::string& serviceId) {
  MutexLock lock(mu_);
  auto found = podLocked(userLocked(user), serial, true);
  if (!found) {
    return found.error();
  }
  PodState& pod = **found;
  // Removing the service also ends a start that is still running; the fault
  // strikes it had taken still count for the next deploy.
  const auto run = pod.services.find(serviceId);
  const bool deleted = run != pod.services.end();
  if (deleted) {
    pod.faultStrikes[serviceId] += runStateLocked(run->second, now_()).faultStrikes;
    pod.services.erase(run);
  }
  changed_.notifyAll();
  return jsonAnswer(DeleteAnswer{deleted});
}

}  // namespace nbx::sim
