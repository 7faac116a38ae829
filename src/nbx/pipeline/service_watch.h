// The watch of deployed models: every succeeded record's model is probed
// through the host (the model list on its port, as the health wait asks)
// every interval, its verdict kept on the record (ServiceVerdicts), and a
// model whose unhealthy spell lasts long enough restarted the way the start
// action does, at most three times in 24 hours.
//
// Thread rule: every public method is safe from any thread. Each watched
// record has a thread of its own, which takes the record's turn for each
// probe and its change; the threads end with `stop` or when their record
// leaves "succeeded", and are joined before the watch goes.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/task_set.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/pipeline/host_work_owner.h"
#include "nbx/pipeline/run_limits.h"
#include "nbx/pipeline/service_verdicts.h"
#include "nbx/records/deployment_events.h"
#include "nbx/records/record_store.h"

namespace nbx {

// The limit of one probe, and of the question for its cause.
inline constexpr std::chrono::seconds kWatchProbeTimeout{10};
// Restarts of one model the watch makes in kAutoRestartWindow at most.
inline constexpr int kMaxAutoRestarts = 3;
inline constexpr std::chrono::hours kAutoRestartWindow{24};

class ServiceWatch {
 public:
  // Restarts the model of record `id`, which the watch set "starting".
  using RestartFn = std::function<void(const std::string& id)>;

  // The watches end with `stop`; `restart` starts the restart run. All must
  // outlive the watch.
  // `limits` give the interval and the time before a restart.
  ServiceWatch(const HostBridge& bridge, RecordStore& state, HostWorkOwner& owner,
               const DeploymentEvents& events, Context stop, const RunLimits& limits,
               RestartFn restart);
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;
  // Joins the watches; the owner ends `stop` first.
  ~ServiceWatch() = default;

  // Watches record `id` while it is "succeeded"; a record already watched
  // is left to its watch, and none starts once `stop` has ended.
  void watch(const std::string& id) EXCLUDES(mu_);
  // Waits until every watch has ended; the owner ends `stop` first. No
  // restart starts after it returns.
  void join() { watches_.waitIdle(); }
  // Watches every succeeded record: at start-up.
  void watchAll() EXCLUDES(mu_);

 private:
  // One record's watch, on its own thread, until the record leaves
  // "succeeded", a restart takes over, or the stop.
  void follow(const std::string& id);
  // One probe of the record's model, with its cause when it failed.
  Probe probe(const DeploymentRecord& record, const Context& ctx);
  // Restarts the model when its spell has lasted long enough; true when the
  // record left "succeeded" for the restart. The caller holds the turn.
  bool healIfDue(const std::string& id, const ServiceVerdicts& verdicts);

  const HostBridge& bridge_;
  RecordStore& state_;
  HostWorkOwner& owner_;
  const DeploymentEvents& events_;
  const Context stop_;
  const Clock::Duration interval_;
  const Clock::Duration healAfter_;
  const RestartFn restart_;

  // Guards watched_.
  Mutex mu_;
  // Records whose watch runs.
  std::set<std::string> watched_ GUARDED_BY(mu_);
  // Declared last: the watches end before anything they use goes.
  TaskSet watches_;
};

}  // namespace nbx
