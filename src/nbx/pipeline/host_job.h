// What the image download and the image load share: the host runs each as a
// job that the service polls once a second, rides out a short bridge outage
// in, and cancels when its step is left while the job still runs.
//
// Thread rule: a HostJobGuard and a PollOutage belong to one step and are
// used on its thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace nbx {

// How often a running host job is polled.
inline constexpr std::chrono::seconds kHostJobPollInterval{1};
// The limit of the cancel call sent for a job left running; it runs on a
// fresh token, since the run's may have fired.
inline constexpr std::chrono::seconds kHostJobCancelTimeout{5};
// How long the polls of a job may fail without a break before its step fails.
inline constexpr std::chrono::seconds kPollOutageLimit{60};

// Receives a line for the record's log.
using LogLineFn = std::function<void(std::string_view)>;

// A call's outcome without its value: all a cancel needs to tell.
template <class T>
Result<void> withoutValue(const Result<T>& outcome) {
  if (!outcome) {
    return fail(outcome.error());
  }
  return {};
}

// The host job a step started. When the step is left while the job still
// runs (the run failed or was cancelled), the job is cancelled on the host:
// it must not go on for nobody, holding the network drive and the host's
// preparation. The cancel runs on a fresh token of its own, asked again
// while the host is busy and the token lasts; its outcome is then ignored.
class HostJobGuard {
 public:
  using CancelFn = std::function<Result<void>(const Context& fresh, const std::string& jobID)>;

  HostJobGuard(const Clock& clock, CancelFn cancel) : clock_(clock), cancel_(std::move(cancel)) {}
  HostJobGuard(const HostJobGuard&) = delete;
  HostJobGuard& operator=(const HostJobGuard&) = delete;
  ~HostJobGuard();

  // The job the host runs for the step now.
  void running(std::string jobID) { jobID_ = std::move(jobID); }
  // The host reported the job's end: there is nothing left to cancel.
  void ended() { jobID_.clear(); }

 private:
  const Clock& clock_;
  const CancelFn cancel_;
  std::string jobID_;  // empty: no job runs
};

// Decides whether a failed poll of a host job ends its step. A transient
// failure is ridden out until the polls have failed without a break for
// kPollOutageLimit on the run's clock. The step notes it on the record once,
// at the first failure: a host that fails now and then must not fill the log.
class PollOutage {
 public:
  PollOutage(const Clock& clock, LogLineFn note) : clock_(clock), note_(std::move(note)) {}

  // True when the step polls on after `error`.
  bool rideOut(const Error& error);
  // A poll was answered: the outage, if any, is over.
  void answered() { since_.reset(); }

 private:
  const Clock& clock_;
  const LogLineFn note_;
  std::optional<Clock::TimePoint> since_;  // the first failure of the outage
  bool noted_ = false;
};

}  // namespace nbx
