// What the simulator simulates: the pods each user identity sees (from a small
// JSON file or the built-in demo set) and the faults to inject. Plain values,
// read once at start-up and constant afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "bridge_errors.h"
#include "nbx/bridge/records.h"
#include "timeline.h"

namespace nbx::sim {

inline constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// One simulated pod. Every member may be left out of the file; the defaults
// describe an online pod with 128 GiB of unified memory.
struct PodConfig {
  std::string serialNumber;
  std::string name;
  std::string model;
  std::string ip = "127.0.0.1";
  std::int64_t agentPort = 18090;
  bool online = true;
  std::string lastError;
  std::int64_t memoryTotalBytes = 128 * kGiB;
  std::int64_t vramTotalBytes = 128 * kGiB;
  // Memory the system itself holds, before any listed process.
  std::int64_t systemMemoryBytes = 2 * kGiB;
  // The runtime image is already loaded, whatever reference is asked for.
  bool imagePreloaded = false;
  // Model processes running from the start (stoppable by package id).
  std::vector<HostOllamaProcess> ollamaPs;
  std::map<std::string, HostServiceStatus> services;

  static constexpr auto jsonFields() {
    using P = PodConfig;
    return std::tuple{json::field("serialNumber", &P::serialNumber),
                      json::field("name", &P::name),
                      json::field("model", &P::model),
                      json::field("ip", &P::ip),
                      json::field("agentPort", &P::agentPort),
                      json::field("online", &P::online),
                      json::field("lastError", &P::lastError),
                      json::field("memoryTotalBytes", &P::memoryTotalBytes),
                      json::field("vramTotalBytes", &P::vramTotalBytes),
                      json::field("systemMemoryBytes", &P::systemMemoryBytes),
                      json::field("imagePreloaded", &P::imagePreloaded),
                      json::field("ollamaPs", &P::ollamaPs),
                      json::field("services", &P::services)};
  }
};

// The configuration file. `pods` are the pods of every identity that `users`
// does not name; `users` maps an identity to its own pod list.
struct SimConfig {
  std::vector<PodConfig> pods;
  std::map<std::string, std::vector<PodConfig>> users;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("pods", &SimConfig::pods),
                      json::field("users", &SimConfig::users)};
  }

  // The pods `user` sees.
  const std::vector<PodConfig>& podsOf(const std::string& user) const;
};

// The demo set: an online R5000 pod (with the speech service that always
// shares it), an offline Dora pod without a name, and a pod of a model the
// service does not support.
SimConfig defaultConfig();

// Reads a configuration file. Unknown members are errors, so a misspelt key
// does not go unnoticed; a file whose "pods" is missing or empty keeps the
// demo pods for identities that "users" does not name.
Result<SimConfig> loadConfig(const std::string& path);

// Jobs of one kind that stop moving: the first `jobs` of each identity
// stand still once they reach `percent`, and run on until cancelled.
struct JobStall {
  std::int64_t percent = 0;
  std::int64_t jobs = 1;
};

// Everything the command line decides beyond the pods and the pace.
struct SimOptions {
  // A user's downloads fail part-way with a full network drive until an image
  // cleanup on one of the user's pods frees the space.
  bool downloadDiskFull = false;
  // Starts that fail while the KV cache is set up: -1 every start, otherwise
  // the first N starts on each pod.
  std::int64_t failStarts = 0;
  // The model API of a started service never answers the health probe.
  bool healthNeverPasses = false;
  // Adds the old debug service of the model to every pod (replaceable).
  bool replaceableConflict = false;
  // Adds an Ollama model and another model service to every pod (protected).
  bool protectedProcesses = false;
  // The host reports selective process stop; without it the service refuses
  // to stop anything.
  bool selectiveStop = true;
  // Calls the host refuses without acting on them (503; a read may get 500).
  BridgeErrorPlan bridgeErrors;
  // Calls the host carries out and then answers with 500, with the body it
  // would have sent.
  BridgeErrorPlan bridgeErrorsActing;
  // -stall download:PERCENT[:JOBS] and -stall load:PERCENT[:JOBS].
  std::optional<JobStall> downloadStall;
  std::optional<JobStall> loadStall;
  // -service-fault KIND:AFTER[:TIMES]: what befalls a model service once its
  // start has succeeded. `times` counts the strikes of each service on each
  // pod, across its deploys: crashes, or deploys that hang.
  std::optional<ServiceFault> serviceFault;
  std::uint64_t seed = 1;
};

}  // namespace nbx::sim
