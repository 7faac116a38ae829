// The one error a run carries to its exit: why it ended, the text its record
// shows, and what the exit does besides closing the record.
//
// Thread rule: plain values and pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace nbx {

enum class RunErrorKind {
  Failed,      // a step failed: the host's error, a check's, a bad setting
  Cancelled,   // the run was ended: a cancel, a delete or the service's stop
  StartLimit,  // the service start used up its own limit
  RunLimit,    // the whole run reached its limit
};

enum class ServiceStop { NotTried, Stopped, Failed };

struct RunError {
  RunErrorKind kind = RunErrorKind::Failed;
  // Its text is what the record shows, as it stands.
  Error error;
  // The model API of a service that was started but never answered.
  std::string apiURL;
  // The downloader log the host sent with a failed download.
  std::string aria2Log;
  // What became of the model service after the failure: a stop that worked
  // has its memory checked at the exit; one that failed stays on the record
  // for a delete to reach, and is not tried again.
  ServiceStop serviceStop = ServiceStop::NotTried;
};

template <class T>
using RunResult = std::expected<T, RunError>;

// A step's failure with `error` on the run's token: cancelled or the run
// limit when that token has ended, else failed.
RunError stepError(const Context& runCtx, Error error);

// `error` with `prefix` in front of its text; the rest stays.
RunError prefixed(std::string_view prefix, RunError error);

inline std::unexpected<RunError> failRun(RunError error) {
  return std::unexpected(std::move(error));
}

}  // namespace nbx
