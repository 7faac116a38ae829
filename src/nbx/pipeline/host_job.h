// The one way the service follows a job on the host (the image download and
// the image load): start it, or take up the job a record stored before a
// restart, poll it once a second, ride out a short bridge outage, restart it
// when it stands still, and cancel it when its step is left while it runs.
//
// Thread rule: a HostJobSteps belongs to one step and is used on its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "nbx/pipeline/host_outage.h"
#include "nbx/pipeline/step_events.h"
#include "nbx/records/host_work.h"

namespace nbx {

class HostBridge;
class HostWorkOwner;

// The record a run's jobs belong to, and the owner that admits their start
// and ends them. Without an owner the steps start and cancel jobs unchecked
// (the steps tested alone).
struct HostWorkGate {
  HostWorkOwner* owner = nullptr;
  std::string recordID;
};

// How often a running host job is polled.
inline constexpr std::chrono::seconds kHostJobPollInterval{1};
// The limit of the cancel call sent for a job left running; it runs on a
// fresh token, since the run's may have fired.
inline constexpr std::chrono::seconds kHostJobCancelTimeout{5};
// How often a job that stands still is started again before its step fails,
// however far each job got.
inline constexpr int kMaxStallRestarts = 2;
// The limit of the stop of a model service whose start no run follows.
inline constexpr std::chrono::seconds kStoredServiceStopTimeout{120};

// Why a step ends whose stored job the host reports cancelled.
inline constexpr std::string_view kJobCanceledOnHost = "主项目任务已被取消";

// Receives the host work a step follows from now on, or nullopt once it has
// ended; the run keeps it on the record. False when the record refused it
// (it is final, gone, or frozen by the service's stop).
using HostWorkFn = std::function<bool(const std::optional<HostWork>&)>;

// A call's outcome without its value: all a cancel needs to tell.
template <class T>
Result<void> withoutValue(const Result<T>& outcome) {
  if (!outcome) {
    return fail(outcome.error());
  }
  return {};
}

// How a run treats the host jobs of its steps.
struct HostJobPolicy {
  // A job whose bytes, percent and phase stay the same this long is
  // cancelled and started again; zero or less: never.
  Clock::Duration stallLimit{};
  // True when the run ends because the service stops: a job is then left
  // running, for the next start of the service to follow. Empty: never.
  std::function<bool()> leaveRunning;
};

// Where a job stands, as the loop reads one of its answers.
enum class HostJobState { Running, Succeeded, Failed, Canceled };

// What the loop needs of one answer about a job.
struct HostJobReading {
  std::string jobId;  // may be blank in a poll's answer: the known id stays
  HostJobState state = HostJobState::Running;
  // What the stall watch compares between answers.
  std::string phase;
  std::int64_t bytes = 0;
  std::int64_t percent = 0;
  bool queued = false;  // waiting for its turn: never counts as standing still
};

// The words of a download or load job's status; "queued" comes as its phase
// (or its status, when it names no phase) while it waits for its turn.
inline constexpr std::string_view kJobSucceeded = "succeeded";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobCanceled = "canceled";
inline constexpr std::string_view kJobQueued = "queued";

// The state a job's status word tells; Running for any other word.
constexpr HostJobState hostJobState(std::string_view status) {
  if (status == kJobSucceeded) {
    return HostJobState::Succeeded;
  }
  if (status == kJobFailed) {
    return HostJobState::Failed;
  }
  if (status == kJobCanceled) {
    return HostJobState::Canceled;
  }
  return HostJobState::Running;
}

// One answer about a download or load job (a bridge record with a job id,
// status, phase, current bytes and percent) as the loop reads it; the phase
// is the status when the answer names none.
template <class Answer>
HostJobReading readHostJob(const Answer& job) {
  const std::string_view phase = job.phase.empty() ? job.status : job.phase;
  return {.jobId = job.jobId,
          .state = hostJobState(job.status),
          .phase = std::string(phase),
          .bytes = job.transfer.CurrentBytes,
          .percent = job.progress,
          .queued = normalizedWord(phase) == kJobQueued};
}

// The answer to a request that starts a job: the job, or the request's error
// with the job the host may have started anyway (its id found in the
// failing answer's body).
struct HostJobStart {
  HostJobReading job;
  std::optional<Error> error;
};

// One kind of host job, as the loop drives it. Each call also reports what
// it read (progress, the downloader's log) to the step's observer.
class HostJobSteps {
 public:
  virtual ~HostJobSteps() = default;
  // Sends the request that starts a new job, sent again only when the host
  // surely did not act on it.
  virtual HostJobStart start(const Context& ctx) = 0;
  // Asks the host about the job once.
  virtual Result<HostJobReading> poll(const Context& ctx, const std::string& jobID) = 0;
  // Cancels the job.
  virtual Result<void> cancel(const Context& fresh, const std::string& jobID) = 0;
  // Why the step failed when the host reported the job failed or cancelled.
  virtual Error failure() = 0;
  // Why the step failed when the host started a job but named none.
  virtual Error missingJobID() = 0;
};

// Where a job runs and what the loop tells the run.
struct HostJobTarget {
  HostWorkKind kind = HostWorkKind::None;
  std::string serial;
  // A job of this kind stored before a restart of the service: the host is
  // asked about it first.
  std::optional<std::string> storedJobID;
  LogLineFn onLogLine;
  HostWorkFn onHostWork;
  // The run's events: outages and stalls, beside their log lines.
  const StepEvents* events = nullptr;
  // Admits each new job's start and ends the jobs.
  HostWorkGate gate;
};

// Runs one job of `steps` to its end: succeeds when the host reports it
// succeeded. A stored job that still runs is followed, one that succeeded
// is the result, one that failed is the failure; one the host does not know
// is replaced by a new job, and one the host reports cancelled (somebody
// cancelled it: the service's own stop leaves jobs running) closes the
// record as cancelled. A new job starts only while the gate admits it. A job that stands still for the
// policy's stall limit is cancelled and started again, at most
// kMaxStallRestarts times. On every way out while a job runs, the job is
// cancelled and the record told it ended, unless the policy leaves it
// running; a job whose cancel failed stays on the record, for a later
// cancel or delete to reach.
Result<void> runHostJob(const Context& ctx, HostJobSteps& steps, const HostJobTarget& target,
                        const HostJobPolicy& policy);

// Cancels the host work a record stored but no run follows, on a token of
// `parent` with a limit of its own: a download or load job is cancelled, a
// starting model service is stopped. The outcome of the host's answer.
Result<void> cancelStoredHostWork(const Context& parent, const HostBridge& bridge,
                                  const HostWork& work, std::string_view userID);

}  // namespace nbx
