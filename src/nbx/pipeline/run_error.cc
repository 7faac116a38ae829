/*
 * Sorts a step's failure by the state of the run's token, and puts text in front of an error while
 * its other fields stay.
 */
#include "nbx/pipeline/run_error.h"

#include <optional>
#include <utility>

namespace nbx {

RunError stepError(const Context& runCtx, Error error) {
  RunErrorKind kind = RunErrorKind::Failed;
  // The token decides, not `error`: a host failure that arrives after a cancel still counts as
  // Cancelled.
  if (const std::optional<Error> ended = runCtx.err()) {
    kind = ended->isDeadlineExceeded() ? RunErrorKind::RunLimit : RunErrorKind::Cancelled;
  }
  return {.kind = kind, .error = std::move(error)};
}

RunError prefixed(std::string_view prefix, RunError error) {
  error.error.text.insert(0, prefix);
  return error;
}

}  // namespace nbx
