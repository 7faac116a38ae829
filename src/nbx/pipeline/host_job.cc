#include "nbx/pipeline/host_job.h"

namespace nbx {

std::optional<Error> cancelHostJobIfEnded(
    const Context& ctx, const std::function<void(const Context& fresh)>& cancelJob) {
  std::optional<Error> reason = ctx.err();
  if (reason) {
    const auto [fresh, release] =
        Context::background(ctx.clock()).withTimeout(kHostJobCancelTimeout);
    cancelJob(fresh);
    release();
  }
  return reason;
}

}  // namespace nbx
