#include "nbx/pipeline/host_job.h"

#include <fmt/core.h>

#include <expected>

#include "base/text.h"
#include "base/time.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/pipeline/host_work_owner.h"
#include "nbx/pipeline/retry.h"

namespace nbx {

namespace {

// The host job a step started. When the step is left while the job still
// runs (the run failed or was cancelled), the job is cancelled on the host:
// it must not go on for nobody, holding the network drive and the host's
// preparation. The cancel runs on a fresh token of its own, asked again
// while the host is busy and the token lasts; a job whose cancel failed is
// handed to `leftRunning`. Only the service's stop leaves the job running
// (HostJobPolicy::leaveRunning), and only a job the record keeps, for the
// next start to follow.
class HostJobGuard {
 public:
  // Cancels `jobID`; `kept` when the record stores it.
  using CancelFn =
      std::function<Result<void>(const Context& fresh, const std::string& jobID, bool kept)>;

  HostJobGuard(const Clock& clock, CancelFn cancel, std::function<bool()> leaveRunning,
               std::string* leftRunning)
      : clock_(clock),
        cancel_(std::move(cancel)),
        leaveRunning_(std::move(leaveRunning)),
        leftRunning_(leftRunning) {}
  HostJobGuard(const HostJobGuard&) = delete;
  HostJobGuard& operator=(const HostJobGuard&) = delete;
  ~HostJobGuard() {
    if (jobID_.empty() || (kept_ && leaveRunning_ && leaveRunning_())) {
      return;
    }
    if (!cancelNow() && leftRunning_ != nullptr) {
      *leftRunning_ = jobID_;
    }
  }

  // The job the host runs for the step now; `kept` when the record stores it.
  void running(std::string jobID, bool kept) {
    jobID_ = std::move(jobID);
    kept_ = kept;
  }
  // The host reported the job's end: there is nothing left to cancel.
  void ended() { jobID_.clear(); }
  // Cancels the job now, as the guard would on its way out. The job is
  // forgotten once the host took the cancel; on failure the guard keeps it,
  // to cancel it again on its way out.
  Result<void> cancelNow() {
    if (jobID_.empty()) {
      return {};
    }
    const Context fresh = Context::freshWithTimeout(clock_, kHostJobCancelTimeout);
    Result<void> cancelled = cancel_(fresh, jobID_, kept_);
    if (cancelled) {
      jobID_.clear();
    }
    return cancelled;
  }

 private:
  const Clock& clock_;
  const CancelFn cancel_;
  const std::function<bool()> leaveRunning_;
  std::string* const leftRunning_;  // receives a job the way out could not cancel
  std::string jobID_;               // empty: no job runs
  bool kept_ = false;               // the record stores jobID_
};

// Notes a job that stands still: once on the record at half the limit, and
// tells the loop when the whole limit has passed. A job waiting in its queue
// never stands still.
class StallWatch {
 public:
  StallWatch(const Clock& clock, Clock::Duration limit, LogLineFn note)
      : clock_(clock), limit_(limit), note_(std::move(note)) {}

  // Takes a fresh answer about the job; true when it has not moved for the
  // limit.
  bool stalled(const HostJobReading& job) {
    if (limit_ <= Clock::Duration::zero()) {
      return false;
    }
    const Clock::TimePoint now = clock_.now();
    const Mark mark{job.phase, job.bytes, job.percent};
    if (job.queued || !last_ || *last_ != mark) {
      last_ = job.queued ? std::nullopt : std::optional(mark);
      since_ = now;
      noted_ = false;
      return false;
    }
    const Clock::Duration still = now - since_;
    if (!noted_ && still >= limit_ / 2) {
      noted_ = true;
      if (note_) {
        note_(fmt::format("主项目任务已 {} 没有进展（字节 {}、进度 {}%、阶段 {} 未变化）",
                          formatDuration(std::chrono::duration_cast<std::chrono::seconds>(still)),
                          mark.bytes, mark.percent, mark.phase));
      }
    }
    return still >= limit_;
  }

  // A new job: nothing is known of its movement yet.
  void reset() {
    last_.reset();
    noted_ = false;
  }

 private:
  struct Mark {
    std::string phase;
    std::int64_t bytes = 0;
    std::int64_t percent = 0;
    bool operator==(const Mark&) const = default;
  };

  const Clock& clock_;
  const Clock::Duration limit_;
  const LogLineFn note_;
  std::optional<Mark> last_;
  Clock::TimePoint since_;
  bool noted_ = false;
};

// What the host says of a job stored before a restart: its reading, nullopt
// when the host does not know it, or the error that ended the asking. The
// host app may come up later than the service, so transient failures are
// ridden out as a poll's are.
std::expected<std::optional<HostJobReading>, Error> askStoredJob(const Context& ctx,
                                                                 HostJobSteps& steps,
                                                                 const std::string& jobID,
                                                                 PollOutage& outage) {
  Result<HostJobReading> reading = untilHostAnswers(
      ctx, whileLive(ctx, [&] { return steps.poll(ctx, jobID); }), kHostJobPollInterval, outage);
  if (reading) {
    return *std::move(reading);
  }
  if (reading.error().isNotFound()) {
    return std::nullopt;
  }
  return std::unexpected(std::move(reading).error());
}

// runHostJob up to the guard's end: the job is cancelled when it runs on;
// one whose cancel failed is handed to `leftRunning`.
Result<void> followHostJob(const Context& ctx, HostJobSteps& steps, const HostJobTarget& target,
                           const HostJobPolicy& policy, std::string& leftRunning) {
  const Clock& clock = ctx.clock();
  const HostWorkGate& gate = target.gate;
  HostJobGuard guard(
      clock,
      [&](const Context& fresh, const std::string& id, bool kept) {
        const auto cancel = [&] {
          return withRetries(fresh, [&] { return steps.cancel(fresh, id); });
        };
        if (gate.owner == nullptr) {
          return cancel();
        }
        return gate.owner->cancelRunJob(gate.recordID, id, kept, cancel);
      },
      policy.leaveRunning, &leftRunning);
  PollOutage outage(clock, target.onLogLine, target.events);
  const LogLineFn noteStall = [&target](std::string_view line) {
    if (target.onLogLine) {
      target.onLogLine(line);
    }
    if (target.events != nullptr && target.events->stalled) {
      target.events->stalled(line);
    }
  };
  StallWatch watch(clock, policy.stallLimit, noteStall);
  const auto keep = [&](const std::optional<HostWork>& work) {
    return target.onHostWork && target.onHostWork(work);
  };
  // The job the step follows; nullopt: a new one is to be started.
  std::optional<HostJobReading> job;
  std::string jobID;
  const auto follow = [&](std::string id, HostJobReading reading) {
    jobID = std::move(id);
    // A stored job stays kept even when the record refuses it again now (it
    // is frozen by the service's stop, say).
    const bool kept =
        keep(HostWork{.kind = target.kind, .jobId = jobID, .serialNumber = target.serial}) ||
        jobID == target.storedJobID;
    guard.running(jobID, kept);
    watch.reset();
    job = std::move(reading);
  };

  if (target.storedJobID) {
    // The record holds the job: it is the step's from the start, also while
    // the host cannot yet be asked about it.
    guard.running(*target.storedJobID, true);
    auto stored = askStoredJob(ctx, steps, *target.storedJobID, outage);
    if (!stored) {
      return fail(std::move(stored).error());
    }
    if (*stored && (*stored)->state == HostJobState::Canceled) {
      // Somebody cancelled it: the service's own stop leaves jobs running.
      guard.ended();
      if (gate.owner != nullptr) {
        gate.owner->closeCanceledByHost(gate.recordID);
      }
      return fail(errorf("{}", kJobCanceledOnHost));
    }
    if (*stored) {
      follow(*target.storedJobID, **std::move(stored));
    } else {
      guard.ended();  // the host forgot it: a new job replaces it
    }
  }
  // Every stall of the step counts, however far each job got: a host that
  // freezes each new job a little further on must not hold the step forever.
  int stalls = 0;
  // False only for a stored job's first reading, which the stall watch skips.
  bool fresh = false;
  for (;;) {
    if (!job) {
      // The record is asked before every job that starts, and holds its turn
      // until the job is stored: a cancel or delete meanwhile waits, then
      // finds the job and ends it.
      const std::optional<HostWorkOwner::Turn> admitted =
          gate.owner != nullptr ? gate.owner->admitStart(gate.recordID) : std::nullopt;
      if (gate.owner != nullptr && !admitted) {
        return fail(cancelledError());
      }
      HostJobStart started = steps.start(ctx);
      std::string id(trimSpace(started.job.jobId));
      if (started.error) {
        // The host may have started the job before its answer failed: a
        // transient failure is followed through the job's id, any other
        // ends the step, and the guard cancels the job on the way out.
        if (id.empty() || !started.error->transient || ctx.err()) {
          if (!id.empty()) {
            follow(std::move(id), started.job);
          }
          return fail(*std::move(started.error));
        }
        started.job.state = HostJobState::Running;
      }
      if (id.empty()) {
        if (started.job.state == HostJobState::Running) {
          return fail(steps.missingJobID());
        }
        job = std::move(started.job);  // ended at once: nothing to follow
      } else {
        follow(std::move(id), std::move(started.job));
      }
      fresh = true;
    }
    switch (job->state) {
      case HostJobState::Succeeded:
        guard.ended();
        keep(std::nullopt);
        return {};
      case HostJobState::Failed:
      case HostJobState::Canceled:
        guard.ended();
        return fail(steps.failure());
      case HostJobState::Running:
        break;
    }
    if (fresh && watch.stalled(*job)) {
      if (Result<void> cancelled = guard.cancelNow(); !cancelled) {
        return fail(wrap(std::move(cancelled).error(), "取消没有进展的主项目任务失败"));
      }
      if (++stalls > kMaxStallRestarts) {
        return fail(errorf("主项目任务连续 {} 次超过 {} 没有进展，已取消", stalls,
                           formatDuration(policy.stallLimit)));
      }
      noteStall(fmt::format("主项目任务 {} 超过 {} 没有进展，已取消并重新开始", jobID,
                            formatDuration(policy.stallLimit)));
      job.reset();
      continue;
    }
    ctx.sleepFor(kHostJobPollInterval).ignoreError();  // an ended token is handled next
    if (std::optional<Error> ended = ctx.err()) {
      return fail(*std::move(ended));
    }
    // A token that ends during a poll ends the step: the job still runs.
    Result<HostJobReading> polled = untilHostAnswers(
        ctx, whileLive(ctx, [&] { return steps.poll(ctx, jobID); }), kHostJobPollInterval, outage);
    if (!polled) {
      return fail(std::move(polled).error());
    }
    job = *std::move(polled);
    fresh = true;
  }
}

}  // namespace

Result<void> runHostJob(const Context& ctx, HostJobSteps& steps, const HostJobTarget& target,
                        const HostJobPolicy& policy) {
  std::string leftRunning;
  Result<void> followed = followHostJob(ctx, steps, target, policy, leftRunning);
  // A failed step has cancelled its job, and the record no longer follows
  // it; a job whose cancel failed stays on the record. The service's stop
  // leaves the record as it is, for the next start.
  if (!followed && target.onHostWork && !(policy.leaveRunning && policy.leaveRunning())) {
    if (leftRunning.empty()) {
      target.onHostWork(std::nullopt);
    } else {
      target.onHostWork(
          HostWork{.kind = target.kind, .jobId = leftRunning, .serialNumber = target.serial});
    }
  }
  return followed;
}

Result<void> cancelStoredHostWork(const Context& parent, const HostBridge& bridge,
                                  const HostWork& work, std::string_view userID) {
  const Context ctx = parent
                          .withTimeout(work.kind == HostWorkKind::ServiceStart
                                           ? Clock::Duration(kStoredServiceStopTimeout)
                                           : Clock::Duration(kHostJobCancelTimeout))
                          .first;
  const auto cancel = [&]() -> Result<void> {
    switch (work.kind) {
      case HostWorkKind::None:
        return {};
      case HostWorkKind::Download:
        return withoutValue(bridge.postArtifactPreparationCancel(ctx, work.jobId, userID));
      case HostWorkKind::ImageLoad:
        return withoutValue(bridge.postImageLoadCancel(ctx, work.serialNumber, work.jobId, userID));
      case HostWorkKind::ServiceStart:
        return bridge.stopModelService(ctx, work.serialNumber, userID);
    }
    return {};
  };
  return withRetries(ctx, cancel);
}

}  // namespace nbx
