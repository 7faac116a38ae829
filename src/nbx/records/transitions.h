// The record's lifecycle: every change of a record's status, and every stage
// a run shows, is one of the named transitions below. Each sets the status
// and stage with what belongs to them (message, error, times, figures); none
// writes the file. A transition to a new run, a success or a stop leaves no
// host work on the record to follow; a failure and a cancel keep what is
// stored, which the host work owner ends (and clears once the host confirmed
// it), or leaves there for a later delete to reach. Runs apply them through
// RecordStore::updateRecord, which logs a visible change; actions of the
// API apply them through RecordStore::Edit::commit, which says at the
// call site what a failed write does. Transitions that an action applies log
// their own line.
//
// Thread rule: pure functions over a record the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "nbx/catalog/artifact_progress.h"
#include "nbx/records/record.h"

namespace nbx {

// ---- Applied by the API's actions ----

// A new or reused record waits for its first run: "queued", "等待部署", started
// now, with that line in its log.
void queueDeployment(DeploymentRecord& r, Time now);

// The record becomes the deployment `fresh` of a create request, queued
// (queueDeployment): only its id and, when not blank, its device name stay.
void queueNewDeployment(DeploymentRecord& r, DeploymentRecord fresh, Time now);

// The user renames the pod the record shows.
void renameDevice(DeploymentRecord& r, std::string_view name);

// The cleanup of the pod's disk before a rerun failed with `error`: a log line.
void noteCleanupFailed(DeploymentRecord& r, std::string_view error, Time now);

// A failed record waits for a new run under its id: current model identity
// with `apiKey`, "queued" with "等待重试" from `now`; progress, figures, files,
// address and error cleared; then `logText` in the log. Pod, names, log, disk
// and memory figures and the confirmations of the creating request stay.
void queueRetry(DeploymentRecord& r, std::string_view logText, Time now, std::string_view apiKey);

// The user ends a deployment in progress: "canceled" with "部署已中止",
// finished now, logged. The host work it stored stays, for the cancel's
// release to end.
void cancelDeployment(DeploymentRecord& r, Time now);

// Somebody else cancelled the record's host work (`why`, logged): "canceled"
// with "部署已中止", finished now, following nothing on the host.
void cancelOnHost(DeploymentRecord& r, std::string_view why, Time now);

// Whether a cancel must stop the model service: the run may already have
// started it (its startup stages, or progress at the service start). A run
// that is cancelled leaves that stop to the cancel, which knows the record as
// the user saw it.
bool cancelStopsModelService(const DeploymentRecord& r);
// Whether the record's run got as far as the start of the model service (its
// startup stages, or progress at the service start), whatever its status
// now: the pod may hold that service's files, which a delete removes.
bool reachedServiceStart(const DeploymentRecord& r);

// An action ends the record's host work: `release` stays on the record until
// the host confirmed each of its parts, and the message says what is
// pending, logged. The host work it ends stays on the record meanwhile.
void beginRelease(DeploymentRecord& r, HostRelease release, Time now);
// The host confirmed the end of the release's job: neither the release nor
// the record follows it any more.
void noteJobReleased(DeploymentRecord& r);
// The host confirmed the stop of the pod's model service.
void noteServiceReleased(DeploymentRecord& r);
// The host confirmed the removal of the pod's model service.
void noteServiceRemoved(DeploymentRecord& r);
// Every part of the release has ended on the host: a cancel says so (and
// that a starting model service was stopped), a stop makes the record
// "stopped" (stopService). A delete's record is removed instead, and is
// not passed here.
void closeRelease(DeploymentRecord& r, Time now);
// The host did not end the release's work (`error`, as it said): the release
// is dropped, and the work it did not end stays on the record for a later
// cancel, delete or retry. A cancel says it could not end the work, a delete
// keeps the record as it was with the error, a stop changes nothing but the
// message back. Logged.
void noteReleaseFailed(DeploymentRecord& r, std::string_view error, Time now);
// A delete ended the record's work on the host, but the record could not be
// removed from the file: it stays without its release. When the model
// service was removed it says so ("模型服务已删除", "stopped" when it was
// succeeded or stopped), logged once; otherwise it stays as it was.
void noteDeleteUnwritten(DeploymentRecord& r, Time now);

// The user stopped the model service: "stopped", files kept, not accessible,
// no memory in use, finished now, logged.
void stopService(DeploymentRecord& r, Time now);

// The user starts the stopped service again: "starting" at the service
// start's progress, current model identity with `apiKey`, started now,
// error cleared.
void startService(DeploymentRecord& r, Time now, std::string_view apiKey);

// ---- Applied by the watch of a deployed model ----

// The model's watch probed it at `checkedAt`.
void noteServiceProbe(DeploymentRecord& r, Time checkedAt);
// The watch's verdict changed: `verdict`, `message` (the record's message;
// status and stage stay "succeeded"/"ready"), since when the model has not
// answered, and `logLine` in the log when not empty.
void showServiceVerdict(DeploymentRecord& r, ServiceVerdict verdict, std::string_view message,
                        std::optional<Time> unhealthySince, std::string_view logLine, Time now);
// The watch may restart the model no more today: the line says so, once.
void noteAutoRestartLimit(DeploymentRecord& r, Time now);
inline constexpr std::string_view kAutoRestartLimitLine =
    "24 小时内已自动重启 3 次，AI 模型仍无响应，请检查算力舱";

// ---- Applied at start-up ----

// A succeeded record loaded from the file: its model is not asked yet, so
// its verdict is "unknown" and its message the success's.
void forgetServiceVerdict(DeploymentRecord& r);


// The log line of a record that gets a run again after a restart of the
// service, and how often one run may be resumed.
inline constexpr std::string_view kResumedLogLine = "服务重启后继续部署";
inline constexpr int kMaxResumes = 3;

// A record an earlier process of the service left in progress. True, with
// kResumedLogLine in its log, when it is to get a run again; its status,
// stage, progress and start stay. False when its current run (the log since
// its start) was resumed kMaxResumes times already: it then ends as its run
// would on a failure, "failed" (a deployment) or "stopped" (a restart), with
// the reason.
bool resumeAfterRestart(DeploymentRecord& r, Time now);

// ---- Applied by the runs ----

// A fixed step of a deployment run: stage with its text from the stage
// table, percents, no bytes in transfer. `status` is set when it is not None
// (the first step makes the record "deploying").
struct RunStep {
  DeploymentStatus status;
  std::string_view stage;
  int progress;
  int phaseProgress;
};
void showRunStep(DeploymentRecord& r, const RunStep& step);

// A snapshot of the image preparation: `shown` places it on the scale, and
// the record takes its transfer and file figures.
void showPreparation(DeploymentRecord& r, const StageProgress& shown,
                     const ArtifactProgress& snapshot);

// A phase of the model service's startup, with the byte counts of what it
// loads (no speed or time left); the file figures stay.
void showStartup(DeploymentRecord& r, const StageProgress& shown, std::int64_t currentBytes,
                 std::int64_t totalBytes, bool estimated);

// The run follows `work` on the host from now on; a restart of the service
// goes on from it.
void followHostWork(DeploymentRecord& r, const HostWork& work);
// The work the run followed has ended (or was cancelled): nothing to follow.
void endHostWork(DeploymentRecord& r);

// Why a service start failed, as the texts of its stop say.
enum class FailedStartCause {
  Failed,      // the host or the health check said so
  StartLimit,  // the start used up its own limit
  RunLimit,    // the whole run reached its limit
};

// A service start that failed frees the pod: stage "stopping" with the
// message for `cause`, the only step that may move the stage back.
void showStoppingFailedStart(DeploymentRecord& r, FailedStartCause cause);

// A deployment run failed: "failed" with "部署失败", `error` as public text,
// `apiURL` (empty except after a failed health check), finished now.
// Progress, figures and files stay as the last step left them.
void failDeployment(DeploymentRecord& r, std::string_view error, std::string_view apiURL, Time now);

// A restart failed: "stopped" again with `error`, the model files kept, not
// accessible, no memory in use, finished now.
void failStart(DeploymentRecord& r, std::string_view error, Time now);

// The record's Pi Agent file was written at `path`; also for a final record.
void notePiAgentConfigWritten(DeploymentRecord& r, std::string_view path);

// The model service answers at `apiURL`: "succeeded" and "ready" at 100 %,
// accessible, with the Pi Agent file at `piAgentConfigPath` (ready when
// `piAgentWritten` holds, else its error is logged), finished now.
void completeDeployment(DeploymentRecord& r, std::string_view apiURL,
                        std::string_view piAgentConfigPath, const Result<void>& piAgentWritten,
                        Time now);

}  // namespace nbx
