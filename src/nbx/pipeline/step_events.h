// What a run's steps report beside their results, for the process log: the
// steps and the helpers below them (retries, polls) never log by
// themselves; the run says who the events are about and passes them on.
//
// Thread rule: plain values; the functions run on the step's thread.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace nbx {

// Receives a line for the record's log.
using LogLineFn = std::function<void(std::string_view)>;

struct StepEvents {
  // `call` failed with `error` on its `attempt`-th try and is asked again.
  std::function<void(std::string_view call, int attempt, const Error& error)> retry;
  // The host stopped answering a job's polls (with the first error), or
  // answers again (null).
  std::function<void(const Error* error)> outage;
  // A host job stands still: for how long, and what happens now.
  std::function<void(std::string_view what)> stalled;
};

// Which call a retried step makes, and where its retries are reported.
struct RetryReport {
  std::string_view call;
  const StepEvents* events = nullptr;
};

}  // namespace nbx
