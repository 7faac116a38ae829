#include "nbx/pipeline/host_job.h"

#include <fmt/core.h>

#include "nbx/pipeline/retry.h"

namespace nbx {

HostJobGuard::~HostJobGuard() {
  if (!jobID_.empty()) {
    const Context fresh = Context::freshWithTimeout(clock_, kHostJobCancelTimeout);
    withRetries(fresh, [&] { return cancel_(fresh, jobID_); }).ignoreError();
  }
}

bool PollOutage::rideOut(const Error& error) {
  if (!error.transient) {
    return false;
  }
  const Clock::TimePoint now = clock_.now();
  if (!since_) {
    since_ = now;
  }
  if (!noted_ && note_) {
    note_(fmt::format("主项目暂时无法应答，{} 秒内恢复即继续查询任务进度: {}",
                      kPollOutageLimit.count(), error.text));
  }
  noted_ = true;
  return now - *since_ < kPollOutageLimit;
}

}  // namespace nbx
