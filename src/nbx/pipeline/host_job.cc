#include "nbx/pipeline/host_job.h"

namespace nbx {

std::optional<Error> cancelHostJobIfEnded(
    const Context& ctx, const std::function<void(const Context& fresh)>& cancelJob) {
  std::optional<Error> reason = ctx.err();
  if (reason) {
    cancelJob(Context::freshWithTimeout(ctx.clock(), kHostJobCancelTimeout));
  }
  return reason;
}

}  // namespace nbx
