// The record's lifecycle: every change of a record (its status and stage, its
// log, its figures, its host work) is one of the named transitions below. A
// transition is a value that only the factories below make, so a change that
// is not one of them does not compile; the record store applies it. Each sets
// the status and stage with what belongs to them (message, error, times,
// figures); none writes the file. A transition to a new run, a success or a
// stop leaves no host work on the record to follow; a failure and a cancel
// keep what is stored, which the host work owner ends (and clears once the
// host confirmed it), or leaves there for a later delete to reach. Runs apply
// them through RecordStore::updateRecord, which logs a visible change;
// actions of the API apply them through RecordStore::Edit::commit, which says
// at the call site what a failed write does. Transitions that an action
// applies log their own line.
//
// Thread rule: a transition never changes once made; copies share it, and
// any thread may apply one to a record it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "nbx/catalog/artifact_progress.h"
#include "nbx/catalog/deployment_settings.h"
#include "nbx/records/device.h"
#include "nbx/records/record.h"

namespace nbx {

namespace testing {
class TransitionPeer;
}  // namespace testing

// One named change of a record, as a value.
class Transition {
 public:
  // This change, then `next` on the record it leaves: one change.
  [[nodiscard]] Transition then(Transition next) const;
  // Changes `r` as the transition says.
  void apply(DeploymentRecord& r) const { change_->apply(r); }

 private:
  // The factories of transitions.cc.
  friend class TransitionFactory;
  // Tests make record edits that no transition makes.
  friend class testing::TransitionPeer;

  // The change behind the value: a function over the record, which only the
  // factories (and the tests' peer) wrap, shared by the copies.
  class Change {
   public:
    virtual ~Change() = default;
    virtual void apply(DeploymentRecord& r) const = 0;
  };
  template <class F>
  class ChangeOf final : public Change {
   public:
    explicit ChangeOf(F change) : change_(std::move(change)) {}
    void apply(DeploymentRecord& r) const override { change_(r); }

   private:
    F change_;
  };
  template <class F>
  static Transition of(F change) {
    return Transition(std::make_shared<const ChangeOf<F>>(std::move(change)));
  }
  explicit Transition(std::shared_ptr<const Change> change) : change_(std::move(change)) {}

  std::shared_ptr<const Change> change_;  // never null
};

// ---- Applied by the API's actions ----

// What a create request asks of each deployment it makes, beside its
// settled settings: the tuning as given, and which conflicting model
// services the user agreed to stop.
struct CreateTerms : DeploymentSettingsInput {
  // The user confirmed stopping this system's own (or the old debug) service.
  bool stopExisting = false;
  // The user confirmed stopping the protected services in protectedProcessIds.
  bool stopProtected = false;
  std::vector<std::string> protectedProcessIds;
};

// The record becomes a create request's deployment on `pod` for `userID`,
// waiting for its first run: "queued", "等待部署", started now, with that line
// in its log. Of a reused record only its id and, when not blank, its device
// name stay. The record takes the current model identity
// with `apiKey`, the image and its estimated sizes, the pod's online state
// and the request's confirmations. A preset keeps the numbers at 0 for the
// run to fill in, with the trimmed mode's sequence limit; other settings
// take the mode when known (else "custom") and the settled numbers.
Transition queueNewDeployment(const DeploymentSettings& settings, const CreateTerms& terms,
                              const Device& pod, std::string_view userID, std::string_view apiKey,
                              Time now);

// The user renames the pod the record shows.
Transition renameDevice(std::string_view name);

// One line in the log: filtered, trimmed, and left out when empty; the
// newest 2000 are kept.
Transition noteLine(std::string_view text, Time now);

// The record's current step in its log: "message: error", the message, the
// error, or else the stage; nothing when all are blank.
Transition noteStep(Time now);

// The cleanup of the pod's disk before a rerun failed with `error`: a log line.
Transition noteCleanupFailed(std::string_view error, Time now);

// A failed record waits for a new run under its id: profile migrated to the
// current one (with kMigratedOnRetryLine when it changed), current model
// identity with `apiKey`, "queued" with "等待重试" from `now`; progress,
// figures, files, address and error cleared; then `logText` in the log.
// Pod, names, log, disk and memory figures and the confirmations of the
// creating request stay. A migration moves the mode,
// concurrency, sequence limit, context length and image to the current
// profile: a known mode (else "custom"), one sequence for single-stream,
// else its concurrency when in 1..8 (8 otherwise, and for records that
// allowed only one), the context length when in range (the default
// otherwise).
Transition resetRecordForRetry(std::string_view logText, Time now, std::string_view apiKey);
inline constexpr std::string_view kMigratedOnRetryLine =
    "当前版本已将历史稳定配置迁移为当前高性能配置后重试";

// The user ends a deployment in progress: "canceled" with "部署已中止",
// finished now, logged. The host work it stored stays, for the cancel's
// release to end.
Transition cancelDeployment(Time now);

// Somebody else cancelled the record's host work (`why`, logged): "canceled"
// with "部署已中止", finished now, following nothing on the host.
Transition cancelOnHost(std::string_view why, Time now);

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
Transition beginRelease(HostRelease release, Time now);
// The host confirmed the end of the release's job: neither the release nor
// the record follows it any more.
Transition noteJobReleased();
// The host confirmed the stop of the pod's model service.
Transition noteServiceReleased();
// The host confirmed the removal of the pod's model service.
Transition noteServiceRemoved();
// Every part of the release has ended on the host: a cancel says so (and
// that a starting model service was stopped), a stop makes the record
// "stopped" (files kept, not accessible, no memory in use, finished now,
// logged). A delete's record is removed instead, and is not passed here.
Transition closeRelease(Time now);
// The host did not end the release's work (`error`, as it said): the release
// is dropped, and the work it did not end stays on the record for a later
// cancel, delete or retry. A cancel says it could not end the work, a delete
// keeps the record as it was with the error, a stop changes nothing but the
// message back. Logged.
Transition noteReleaseFailed(std::string_view error, Time now);
// A delete ended the record's work on the host, but the record could not be
// removed from the file: it stays without its release. When the model
// service was removed it says so ("模型服务已删除", "stopped" when it was
// succeeded or stopped), logged once; otherwise it stays as it was.
Transition noteDeleteUnwritten(Time now);

// The user starts the stopped service again: profile migrated to the
// current one (with kMigratedOnStartLine when it changed), then "starting"
// at the service start's progress, current model identity with `apiKey`,
// started now, error cleared.
Transition restartWithCurrentProfile(Time now, std::string_view apiKey);
inline constexpr std::string_view kMigratedOnStartLine =
    "当前版本已将历史稳定配置迁移为当前高性能配置后启动";

// ---- Applied by the watch of a deployed model ----

// The model's watch probed it at `checkedAt`.
Transition noteServiceProbe(Time checkedAt);
// The watch's verdict changed: `verdict`, `message` (the record's message;
// status and stage stay "succeeded"/"ready"), since when the model has not
// answered, and `logLine` in the log when not empty.
Transition showServiceVerdict(ServiceVerdict verdict, std::string_view message,
                              std::optional<Time> unhealthySince, std::string_view logLine,
                              Time now);
// The watch may restart the model no more today: the line says so, once.
Transition noteAutoRestartLimit(Time now);
inline constexpr std::string_view kAutoRestartLimitLine =
    "24 小时内已自动重启 3 次，AI 模型仍无响应，请检查算力舱";
// The watch restarts a model that stopped answering, as the user's start
// does (restartWithCurrentProfile): "starting" with "正在自动重启 AI 模型（第
// <n> 次）", logged, where n counts this restart among those since the user
// last started or stopped the model.
Transition autoRestart(Time now, std::string_view apiKey);

// The pod's online state from the host's device list: a succeeded or
// stopped record is accessible while its pod is online.
Transition showAccessible(bool accessible);

// ---- Applied at start-up ----

// A succeeded record loaded from the file: its model is not asked yet, so
// its verdict is "unknown" and its message the success's.
Transition forgetServiceVerdict();

// The current model name, version and served id, with `apiKey`.
Transition takeModelIdentity(std::string_view apiKey);
// Whether the record has them already.
bool hasModelIdentity(const DeploymentRecord& r, std::string_view apiKey);

// The log line of a record that gets a run again after a restart of the
// service, and how often one run may be resumed.
inline constexpr std::string_view kResumedLogLine = "服务重启后继续部署";
inline constexpr int kMaxResumes = 3;

// Whether a record an earlier process of the service left in progress gets
// a run again: its current run (the log since its start) was resumed fewer
// than kMaxResumes times.
bool resumesAfterRestart(const DeploymentRecord& r);
// A record an earlier process of the service left in progress. When it
// resumes (resumesAfterRestart), kResumedLogLine goes in its log, and its
// status, stage, progress and start stay. Otherwise it ends as its run would
// on a failure, "failed" (a deployment) or "stopped" (a restart), with the
// reason.
Transition resumeAfterRestart(Time now);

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
Transition showRunStep(const RunStep& step);

// A snapshot of the image preparation: `shown` places it on the scale, and
// the record takes its transfer and file figures.
Transition showPreparation(const StageProgress& shown, const ArtifactProgress& snapshot);

// A phase of the model service's startup, with the byte counts of what it
// loads (no speed or time left); the file figures stay.
Transition showStartup(const StageProgress& shown, std::int64_t currentBytes,
                       std::int64_t totalBytes, bool estimated);

// The run follows `work` on the host from now on; a restart of the service
// goes on from it.
Transition followHostWork(const HostWork& work);
// The work the run followed has ended (or was cancelled): nothing to follow.
Transition endHostWork();

// Why a service start failed, as the texts of its stop say.
enum class FailedStartCause {
  Failed,      // the host or the health check said so
  StartLimit,  // the start used up its own limit
  RunLimit,    // the whole run reached its limit
};

// A service start that failed frees the pod: stage "stopping" with the
// message for `cause`, the only step that may move the stage back.
Transition showStoppingFailedStart(FailedStartCause cause);

// A deployment run failed: "failed" with "部署失败", `error` as public text,
// `apiURL` (empty except after a failed health check), finished now.
// Progress, figures and files stay as the last step left them.
Transition failDeployment(std::string_view error, std::string_view apiURL, Time now);

// A restart failed: "stopped" again with `error`, the model files kept, not
// accessible, no memory in use, finished now.
Transition failStart(std::string_view error, Time now);

// The record's Pi Agent file was written at `path`; also for a final record.
Transition notePiAgentConfigWritten(std::string_view path);

// The model service answers at `apiURL`: "succeeded" and "ready" at 100 %,
// accessible, with the Pi Agent file at `piAgentConfigPath` (ready when
// `piAgentWritten` holds, else its error is logged), finished now.
Transition completeDeployment(std::string_view apiURL, std::string_view piAgentConfigPath,
                              const Result<void>& piAgentWritten, Time now);

}  // namespace nbx
