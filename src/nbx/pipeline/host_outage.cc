/*
 * Measures an unbroken run of transient failures from since_, which an answer clears; noted_ and
 * endTold_ stay set, so only the first outage is reported.
 */
#include "nbx/pipeline/host_outage.h"

#include <fmt/core.h>

namespace nbx {

void PollOutage::countFromNow() {
  if (!since_) {
    since_ = clock_.now();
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
  if (!noted_) {
    if (note_) {
      note_(fmt::format("主项目暂时无法应答，{} 秒内恢复即继续查询任务进度: {}",
                        kPollOutageLimit.count(), error.text));
    }
    if (events_ != nullptr && events_->outage) {
      events_->outage(&error);
    }
  }
  noted_ = true;
  // With since_ at 0 s, a failure at 59 s is ridden out, one at 60 s is not.
  return now - *since_ < kPollOutageLimit;
}

void PollOutage::answered() {
  // countFromNow can set since_ without any failure; noted_ then prevents telling an end that had
  // no beginning.
  if (since_ && noted_ && !endTold_) {
    endTold_ = true;
    if (events_ != nullptr && events_->outage) {
      events_->outage(nullptr);
    }
  }
  since_.reset();
}

}  // namespace nbx
