// The deployments' events on the process log: what an operator reads to
// follow a deployment through its stages to its end, with the keys
// `event`, `deployment`, `user` and `pod` on every line. Never the model API
// key, a request body or a header other than the identity.
//
// Thread rule: immutable after construction; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "nbx/records/record.h"

namespace nbx {

// Who an event is about.
struct EventSubject {
  std::string deployment;
  std::string user;
  std::string pod;
};
EventSubject subjectOf(const DeploymentRecord& record);

class DeploymentEvents {
 public:
  explicit DeploymentEvents(const Logger& log) : log_(log) {}

  // Events without a log: for states and runs built without one (tests).
  static const DeploymentEvents& silent();

  // ---- The user's actions ----
  // A new deployment, with its mode and the stops the user confirmed.
  void created(const DeploymentRecord& record) const;
  void canceled(const EventSubject& subject) const;
  void stopped(const EventSubject& subject) const;
  void started(const EventSubject& subject) const;
  void deleted(const EventSubject& subject) const;
  void renamed(const EventSubject& subject, std::string_view name) const;
  // A failed deployment runs again (a retry, or a cleanup then retry).
  void retried(const EventSubject& subject) const;

  // ---- The runs ----
  // The record entered `stage` at `progress` %.
  void stage(const EventSubject& subject, std::string_view stage, std::int64_t progress) const;
  // A restart of the service gave the record a run again.
  void resumed(const EventSubject& subject) const;
  // `call` failed with `error` on its `attempt`-th try and is asked again.
  void retry(const EventSubject& subject, std::string_view call, int attempt,
             const Error& error) const;
  // The host stopped answering a job's polls (`error`), or answers again.
  void outage(const EventSubject& subject, const Error* error) const;
  // A host job stood still: `what` says for how long and what it does now.
  void stalled(const EventSubject& subject, std::string_view what) const;
  void succeeded(const EventSubject& subject, std::chrono::nanoseconds took) const;
  // The host did not end work an action released (`error`): it stays on the
  // record for a later cancel, delete or retry.
  void releaseFailed(const EventSubject& subject, std::string_view reason,
                     std::string_view error) const;

  // ---- The watch of deployed models ----
  // The model stopped answering: `cause`.
  void unhealthy(const EventSubject& subject, std::string_view cause) const;
  // The pod is offline, or the host does not answer: the model's state is unknown.
  void unreachable(const EventSubject& subject) const;
  // The model answers again after `outage`.
  void recovered(const EventSubject& subject, std::chrono::nanoseconds outage) const;
  // The watch restarts the model, the `count`-th time.
  void healing(const EventSubject& subject, std::int64_t count) const;
  // The watch's restart failed: `error`.
  void healFailed(const EventSubject& subject, std::string_view error) const;
  // A restart is due, but the model was restarted 3 times in 24 hours.
  void healLimit(const EventSubject& subject) const;

  // ---- The record file ----
  // A write of the record file failed; the records keep the change in
  // memory, and the write is tried again.
  void writeFailed(const Error& error) const;
  // The first write that landed after failed ones.
  void writeRecovered() const;
  void failed(const EventSubject& subject, std::string_view error) const;

 private:
  void emit(LogLevel level, std::string_view msg, std::string_view event,
            const EventSubject& subject, std::vector<LogField> more = {}) const;

  const Logger& log_;
};

}  // namespace nbx
