/*
 * Builds the changes a deployment record goes through, each as a Transition that does nothing
 * until it is applied to a record. The factories copy their arguments into the change, so it may
 * outlive the caller's strings, and times come in as arguments. Shared helpers set status, stage
 * and message together. A host release spans several transitions: beginRelease opens it and saves
 * the message, the noteJobReleased, noteServiceReleased and noteServiceRemoved steps tick off its
 * parts, and closeRelease, noteReleaseFailed or noteDeleteUnwritten takes it off the record.
 */
#include "nbx/records/transitions.h"

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "nbx/catalog/deployment_mode.h"
#include "nbx/catalog/model.h"
#include "nbx/catalog/public_text.h"
#include "nbx/catalog/runtime_image.h"

namespace nbx {

// The one maker of transitions: each factory below hands it the change.
class TransitionFactory {
 public:
  template <class F>
  static Transition make(F change) {
    return Transition::of(std::move(change));
  }
};

// Joins two changes into one; the second sees the record as the first left it. This transition's
// own change is copied, not moved out, so it can still be applied by itself.
Transition Transition::then(Transition next) const {
  return TransitionFactory::make(
      [first = change_, second = std::move(next.change_)](DeploymentRecord& r) {
        first->apply(r);
        second->apply(r);
      });
}

namespace {

constexpr std::string_view kCanceledMessage = "部署已中止";
constexpr std::string_view kSucceededMessage = "部署成功";

template <class F>
Transition transition(F change) {
  return TransitionFactory::make(std::move(change));
}

// ---- What the transitions are made of ----

// Appends one filtered, trimmed, non-empty line and keeps the newest 2000;
// counts it in LogLinesAdded.
void appendLogLine(DeploymentRecord& r, std::string_view text, Time now) {
  // The filter runs before the trim, so a text it reduces to blanks is dropped too. `line` is a
  // view into `filtered`, which therefore has to live until the push below copies it.
  const std::string filtered = publicServiceText(text);
  const std::string_view line = trimSpace(filtered);
  if (line.empty()) {
    return;
  }
  r.Logs.push_back({now, std::string(line)});
  // Counts lines added, not lines kept: the erase below leaves it alone. A new record that took
  // 2005 lines holds 2000 and counts 2005.
  ++r.LogLinesAdded;
  if (r.Logs.size() > kMaxLogLines) {
    r.Logs.erase(r.Logs.begin(),
                 r.Logs.begin() + static_cast<std::ptrdiff_t>(r.Logs.size() - kMaxLogLines));
  }
}

// Logs the record's current step: "message: error", the message, the error,
// or else the stage; nothing when all are blank.
void appendStepLine(DeploymentRecord& r, Time now) {
  // Reads Message and Error as they stand, so callers set both before logging the step. With
  // Message "部署失败" and Error "timeout" the line is "部署失败: timeout"; the stage word serves only
  // when both are blank.
  std::string text(trimSpace(r.Message));
  if (const std::string_view error = trimSpace(r.Error); !error.empty()) {
    text = text.empty() ? std::string(error) : fmt::format("{}: {}", text, error);
  }
  if (text.empty()) {
    text = trimSpace(r.Stage);
  }
  if (!text.empty()) {
    appendLogLine(r, text, now);
  }
}

// Gives the record the current model name, version, served id and `apiKey`.
void setModelIdentity(DeploymentRecord& r, std::string_view apiKey) {
  r.ModelName = kModelName;
  r.ModelVersion = kModelVersion;
  r.ModelID = kServedModelId;
  r.APIKey = apiKey;
}

// No watch verdict: the record has no deployed model to watch.
void clearServiceVerdict(DeploymentRecord& r) {
  // The three fields change together, so no old check time or unhealthy spell is left beside a
  // cleared verdict.
  r.ServiceHealth = ServiceVerdict::None;
  r.ServiceCheckedAt.reset();
  r.ServiceUnhealthySince.reset();
}

// What every step a run shows sets: where the record stands and how far.
void showStage(DeploymentRecord& r, std::string_view stage, std::string_view message,
               std::int64_t progress, std::int64_t phaseProgress) {
  r.Stage = stage;
  r.Message = message;
  r.Progress = progress;
  r.PhaseProgress = phaseProgress;
}

// Moves the record's mode, concurrency, sequence limit, context length and
// image to the current profile: a known mode (else "custom"), one sequence
// for single-stream, else its concurrency when in 1..8 (8 otherwise, and for
// records that allowed only one), the context length when in range (the
// default otherwise). True when anything changed.
bool migrateToCurrentProfile(DeploymentRecord& r) {
  std::string mode(trimSpace(r.Mode));
  if (!isOneOf(mode, {kModeSingleStream, kModeMultiConcurrency, kModeCustom})) {
    mode = kModeCustom;
  }
  std::int64_t concurrency = 1;
  if (mode != kModeSingleStream) {
    // Reads the old MaxConcurrency, before it is overwritten below. Concurrency 1 under a maximum
    // of 1 was no choice and becomes 8; concurrency 1 under a maximum of 8 was chosen and stays 1.
    const bool usable = r.Concurrency >= kMinConcurrency && r.Concurrency <= kMaxConcurrency &&
                        r.MaxConcurrency > 1;
    concurrency = usable ? r.Concurrency : kMaxConcurrency;
  }
  const std::int64_t context =
      r.ContextLength >= kMinContextLength && r.ContextLength <= kMaxContextLength
          ? r.ContextLength
          : kDefaultContextLength;
  const std::string image = runtimeImageReference();
  // Compared before the assignments, which would make every field match. Mode is compared
  // untrimmed, so stray blanks around it count as a change. A second call right after finds
  // nothing to change, which keeps the callers from logging a migration twice.
  const bool current = r.Mode == mode && r.Concurrency == concurrency &&
                       r.MaxNumSeqs == concurrency && r.MaxConcurrency == kMaxConcurrency &&
                       r.ContextLength == context && r.Image == image;
  r.Mode = mode;
  r.Concurrency = concurrency;
  r.MaxNumSeqs = concurrency;
  r.MaxConcurrency = kMaxConcurrency;
  r.ContextLength = context;
  r.Image = image;
  return !current;
}

// The new record of a create request, before it is queued.
DeploymentRecord newRecord(const DeploymentSettings& settings, const CreateTerms& terms,
                           const Device& pod, std::string_view userID, std::string_view apiKey) {
  // The archive's size stands in for both the used and the reclaimable disk space, hence
  // DiskUsageEstimated below.
  const std::int64_t archiveSize = runtimeImageDescriptor().size;
  DeploymentRecord fresh;
  fresh.DeviceName = pod.name;
  fresh.SerialNumber = pod.serialNumber;
  fresh.DeviceModel = pod.model;
  const std::string mode(trimSpace(terms.mode));
  // A preset's mode is stored trimmed but not checked against the known words, and Concurrency and
  // ContextLength keep the defaults of a fresh record. Without a preset an unknown mode becomes
  // "custom" and the numbers come from the settings.
  if (settings.preset) {
    // The run and later migrations fill in the mode's numbers.
    fresh.Mode = mode;
    fresh.MaxNumSeqs = mode == kModeSingleStream ? 1 : kMaxConcurrency;
  } else {
    fresh.Mode = isOneOf(mode, {kModeSingleStream, kModeMultiConcurrency, kModeCustom})
                     ? mode
                     : std::string(kModeCustom);
    fresh.MaxNumSeqs = settings.concurrency;
    fresh.Concurrency = settings.concurrency;
    fresh.ContextLength = settings.contextLength;
  }
  fresh.EstimatedMemoryBytes = kEstimatedMemoryBytes;
  fresh.MaxConcurrency = kMaxConcurrency;
  fresh.DiskUsageBytes = archiveSize;
  fresh.ReclaimableBytes = archiveSize;
  fresh.DiskUsageEstimated = true;
  fresh.Image = runtimeImageReference();
  fresh.Accessible = pod.online;
  fresh.StopExisting = terms.stopExisting;
  fresh.StopProtected = terms.stopProtected;
  fresh.ProtectedProcessIDs = terms.protectedProcessIds;
  fresh.UserID = userID;
  setModelIdentity(fresh, apiKey);
  return fresh;
}

// ---- The transitions' own changes, where several of them share one ----

void markQueued(DeploymentRecord& r, Time now) {
  // Clears nothing, so it suits only a fresh record; one that has run before goes through
  // markQueuedForRetry.
  r.Status = DeploymentStatus::Queued;
  r.Stage = kStageQueued;
  r.Message = stageMessage(kStageQueued);
  r.StartedAt = now;
  appendLogLine(r, r.Message, now);
}

// Wipes what the last run left (host job, error, progress, transfer, files, URL) but keeps the
// log. Moving StartedAt to `now` also starts the resume count afresh, since resumesOfCurrentRun
// ignores lines older than StartedAt.
void markQueuedForRetry(DeploymentRecord& r, std::string_view logText, Time now,
                        std::string_view apiKey) {
  r.HostJob.reset();
  setModelIdentity(r, apiKey);
  r.Status = DeploymentStatus::Queued;
  r.Stage = kStageQueued;
  r.Message = "等待重试";
  r.Error.clear();
  r.StartedAt = now;
  r.FinishedAt = Time();
  r.ElapsedSeconds = 0;
  r.Progress = 0;
  r.PhaseProgress = 0;
  r.Transfer = {};  // nothing is being transferred
  r.TotalFiles = 0;
  r.CompletedFiles = 0;
  r.CurrentFile.clear();
  r.CurrentFileIndex = 0;
  r.Files.clear();
  r.APIURL.clear();
  r.Accessible = false;
  r.PiAgentConfigReady = false;
  appendLogLine(r, logText, now);
}

// Forgets the automatic restarts as well, so after a stop their count begins at one again. The
// step line comes last because it logs the message set here.
void markStopped(DeploymentRecord& r, Time now) {
  r.HostJob.reset();
  clearServiceVerdict(r);
  r.AutoRestarts.clear();
  r.Status = DeploymentStatus::Stopped;
  r.Stage = kStageStopped;
  r.Message = "AI 模型已停止，模型文件已保留";
  r.Accessible = false;
  r.MemoryUsageBytes = 0;
  r.FinishedAt = now;
  r.ElapsedSeconds = now.secondsSince(r.StartedAt);
  appendStepLine(r, now);
}

// Empties AutoRestarts, so a caller that wants to keep the count has to save it first, as
// autoRestart does. Progress starts at 72, where the window of the "starting" stage begins.
// Nothing is logged here.
void markStarting(DeploymentRecord& r, Time now, std::string_view apiKey) {
  r.HostJob.reset();
  clearServiceVerdict(r);
  r.AutoRestarts.clear();
  r.Status = DeploymentStatus::Starting;
  r.Stage = kStageStarting;
  r.Message = "正在启动 AI 模型";
  r.Accessible = false;
  r.Progress = kServiceStartProgress;
  r.PhaseProgress = 0;
  r.Error.clear();
  r.StartedAt = now;
  r.FinishedAt = Time();
  setModelIdentity(r, apiKey);
}

// The migration line is written only when a field really changed; the start itself follows either
// way.
void restartOnCurrentProfile(DeploymentRecord& r, Time now, std::string_view apiKey) {
  if (migrateToCurrentProfile(r)) {
    appendLogLine(r, kMigratedOnStartLine, now);
  }
  markStarting(r, now, apiKey);
}

// Writes no log line and leaves HostJob in place; callers that want the step logged add it
// afterwards. The error is filtered before it is stored.
void markFailed(DeploymentRecord& r, std::string_view error, std::string_view apiURL, Time now) {
  r.Status = DeploymentStatus::Failed;
  r.Stage = kStageFailed;
  r.Message = publicServiceText("部署失败");
  r.Error = publicServiceText(error);
  r.APIURL = apiURL;
  r.FinishedAt = now;
}

// A start that fails rests at Stopped rather than Failed, with the reason kept in Error. Like
// markFailed it writes no log line.
void markStartFailed(DeploymentRecord& r, std::string_view error, Time now) {
  clearServiceVerdict(r);
  r.Status = DeploymentStatus::Stopped;
  r.Stage = kStageStopped;
  r.Message = "AI 模型启动失败，模型文件已保留";
  r.Error = publicServiceText(error);
  r.Accessible = false;
  r.MemoryUsageBytes = 0;
  r.FinishedAt = now;
}

// An empty result tells beginRelease to leave the record's message alone and to log nothing.
std::string_view pendingReleaseMessage(ReleaseReason reason) {
  switch (reason) {
    case ReleaseReason::Cancel:
      return "部署已中止，正在结束主项目上的任务";
    case ReleaseReason::Delete:
      return "正在删除部署，等待主项目结束任务";
    case ReleaseReason::Stop:
      return "正在停止 AI 模型";
    case ReleaseReason::Leftover:
    case ReleaseReason::None:
      break;
  }
  return "";
}

// The log itself is the counter; no field holds the number. The match is on the exact text, so
// kResumedLogLine has to pass appendLogLine's filter and trim unchanged, or the count would stay
// at zero and the resume limit would not take hold.
std::int64_t resumesOfCurrentRun(const DeploymentRecord& r) {
  return std::ranges::count_if(r.Logs, [&](const DeploymentLog& line) {
    return line.Message == kResumedLogLine && line.Timestamp >= r.StartedAt;
  });
}

}  // namespace

// ---- Applied by the API's actions ----

Transition queueNewDeployment(const DeploymentSettings& settings, const CreateTerms& terms,
                              const Device& pod, std::string_view userID, std::string_view apiKey,
                              Time now) {
  // The record is built when the transition is made, so later changes to the settings or the pod
  // do not reach it.
  return transition(
      [fresh = newRecord(settings, terms, pod, userID, apiKey), now](DeploymentRecord& r) {
        // Works on a copy, since the captured record is const and the transition may be applied
        // again. The ID and a non-blank device name of the target record survive; both have to be
        // taken over before `r` is replaced.
        DeploymentRecord made = fresh;
        made.ID = r.ID;
        if (const std::string_view kept = trimSpace(r.DeviceName); !kept.empty()) {
          made.DeviceName = kept;
        }
        r = std::move(made);
        markQueued(r, now);
      });
}

Transition renameDevice(std::string_view name) {
  return transition([name = std::string(name)](DeploymentRecord& r) { r.DeviceName = name; });
}

Transition noteLine(std::string_view text, Time now) {
  return transition(
      [text = std::string(text), now](DeploymentRecord& r) { appendLogLine(r, text, now); });
}

Transition noteStep(Time now) {
  return transition([now](DeploymentRecord& r) { appendStepLine(r, now); });
}

// Only a log line: status, message and Error stay as they are.
Transition noteCleanupFailed(std::string_view error, Time now) {
  return noteLine(fmt::format("清理算力舱磁盘空间失败: {}", error), now);
}

Transition resetRecordForRetry(std::string_view logText, Time now, std::string_view apiKey) {
  return transition(
      [logText = std::string(logText), now, apiKey = std::string(apiKey)](DeploymentRecord& r) {
        // Migrates first, so the log tells of the new profile before it tells of the retry.
        if (migrateToCurrentProfile(r)) {
          appendLogLine(r, kMigratedOnRetryLine, now);
        }
        markQueuedForRetry(r, logText, now, apiKey);
      });
}

// Leaves HostJob on the record, unlike cancelOnHost, so noteJobReleased can still match it against
// the release's job.
Transition cancelDeployment(Time now) {
  return transition([now](DeploymentRecord& r) {
    r.Status = DeploymentStatus::Canceled;
    r.Stage = kStageCanceled;
    r.Message = kCanceledMessage;
    r.FinishedAt = now;
    r.ElapsedSeconds = now.secondsSince(r.StartedAt);
    appendStepLine(r, now);
  });
}

// The reason goes only to the log; the record's message is the plain canceled text.
Transition cancelOnHost(std::string_view why, Time now) {
  return transition([why = std::string(why), now](DeploymentRecord& r) {
    r.HostJob.reset();
    r.Status = DeploymentStatus::Canceled;
    r.Stage = kStageCanceled;
    r.Message = kCanceledMessage;
    r.FinishedAt = now;
    r.ElapsedSeconds = now.secondsSince(r.StartedAt);
    appendLogLine(r, why, now);
  });
}

// Has to be asked before cancelDeployment is applied: that sets the status to Canceled, and the
// answer is false from then on.
bool cancelStopsModelService(const DeploymentRecord& r) {
  return isOneOf(r.Status, {DeploymentStatus::Deploying, DeploymentStatus::Starting}) &&
         reachedServiceStart(r);
}

bool reachedServiceStart(const DeploymentRecord& r) {
  // A stage of the service's startup, from its start to the health check.
  const StageInfo* stage = findStage(r.Stage);
  // The window test leaves out the resting stages: "ready" has rank 15, above the 10 of
  // "starting", but no window.
  const bool startupStage = stage != nullptr && stage->window.has_value() &&
                            stage->rank >= findStage(kStageStarting)->rank;
  // Progress covers a stage that was moved back: a failed start shown as "stopping" has rank 3,
  // yet with its progress still at 80 it has passed 72 and counts as started.
  return startupStage || r.Progress >= kServiceStartProgress;
}

Transition beginRelease(HostRelease release, Time now) {
  return transition([release = std::move(release), now](DeploymentRecord& r) {
    HostRelease begun = release;
    // Keeps the message shown before the release, for the endings that put it back. It expects no
    // release to be open: a second one would save the pending text as the message to restore.
    begun.message = r.Message;
    const std::string_view pending = pendingReleaseMessage(begun.reason);
    r.Release = std::move(begun);
    if (!pending.empty()) {
      r.Message = pending;
      appendStepLine(r, now);
    }
  });
}

Transition noteJobReleased() {
  return transition([](DeploymentRecord& r) {
    if (r.Release && r.Release->job) {
      // Compared before the release's copy is reset. Only the very job that was released is
      // dropped; other work the record has come to follow stays. The emptied job then tells
      // noteReleaseFailed that this part is done.
      if (r.HostJob == r.Release->job) {
        r.HostJob.reset();
      }
      r.Release->job.reset();
    }
  });
}

Transition noteServiceReleased() {
  return transition([](DeploymentRecord& r) {
    // Drops HostJob only when it is a service start, and does so even with no release open.
    // Clearing stopService marks the stop as done, while stoppedService picks the closing message.
    if (r.HostJob && r.HostJob->kind == HostWorkKind::ServiceStart) {
      r.HostJob.reset();
    }
    if (r.Release) {
      r.Release->stopService = false;
      r.Release->stoppedService = true;
    }
  });
}

Transition noteServiceRemoved() {
  return transition([](DeploymentRecord& r) {
    if (r.Release) {
      r.Release->removeService = false;
      // noteDeleteUnwritten reads this flag to tell whether the pod has already lost the service.
      r.Release->removedService = true;
    }
  });
}

Transition closeRelease(Time now) {
  return transition([now](DeploymentRecord& r) {
    // Takes the release off the record in the same step as reading it, so closing a second time
    // changes nothing.
    const std::optional<HostRelease> release = std::exchange(r.Release, std::nullopt);
    if (!release) {
      return;
    }
    switch (release->reason) {
      case ReleaseReason::Cancel:
        r.Message = release->stoppedService ? "部署已中止，正在启动的 AI 模型已停止，模型文件已保留"
                                            : kCanceledMessage;
        appendStepLine(r, now);
        return;
      // A stop turns the status to Stopped only here, once the release is through; until then the
      // record showed just the pending message.
      case ReleaseReason::Stop:
        markStopped(r, now);
        return;
      case ReleaseReason::Leftover:
      case ReleaseReason::Delete:
      case ReleaseReason::None:
        // These endings only swap the pending text for the saved one and log nothing.
        r.Message = release->message;
        return;
    }
  });
}

Transition noteReleaseFailed(std::string_view error, Time now) {
  return transition([error = std::string(error), now](DeploymentRecord& r) {
    const std::optional<HostRelease> release = std::exchange(r.Release, std::nullopt);
    if (!release) {
      return;
    }
    r.Message = release->message;
    // Returns before Error is set, so a failed stop leaves no trace in the record's fields beyond
    // the message being put back.
    if (release->reason == ReleaseReason::Stop) {
      return;  // the service runs on, as the record says
    }
    // stopService still set means noteServiceReleased was not applied. The work is rebuilt from
    // the record's serial number, replacing whatever HostJob held.
    if (release->stopService) {
      // The service the stop missed stays on the record, for a later delete.
      r.HostJob = HostWork{.kind = HostWorkKind::ServiceStart, .serialNumber = r.SerialNumber};
    }
    switch (release->reason) {
      case ReleaseReason::Cancel:
        // Names the part that is still open. With the job already released and the stop
        // outstanding, the text blames the model; with the job still there it blames the task,
        // even if the stop is outstanding too.
        r.Message = release->stopService && !release->job
                        ? "部署已中止，但正在启动的 AI 模型未能停止"
                        : "部署已中止，但主项目任务未能取消";
        break;
      case ReleaseReason::Leftover:
        return;  // the run's own failure is what the record says
      case ReleaseReason::Delete:
      case ReleaseReason::Stop:
      case ReleaseReason::None:
        break;
    }
    r.Error = publicServiceText(error);
    appendStepLine(r, now);
  });
}

Transition noteDeleteUnwritten(Time now) {
  return transition([now](DeploymentRecord& r) {
    const std::optional<HostRelease> release = std::exchange(r.Release, std::nullopt);
    // Without a removed service only the pending message has to be undone, and with no release at
    // all the record is not touched.
    if (!release || !release->removedService) {
      // Nothing of the pod went: the record stays as it was.
      if (release) {
        r.Message = release->message;
      }
      return;
    }
    r.HostJob.reset();
    // Only a record resting on a deployed or stopped model becomes Stopped. A failed or canceled
    // one keeps its status, stage and finish time, and changes just its job and message.
    if (isOneOf(r.Status, {DeploymentStatus::Succeeded, DeploymentStatus::Stopped})) {
      clearServiceVerdict(r);
      r.Status = DeploymentStatus::Stopped;
      r.Stage = kStageStopped;
      r.Accessible = false;
      r.MemoryUsageBytes = 0;
      r.FinishedAt = now;
      r.ElapsedSeconds = now.secondsSince(r.StartedAt);
    }
    r.Message = "模型服务已删除";
    appendStepLine(r, now);
  });
}

Transition restartWithCurrentProfile(Time now, std::string_view apiKey) {
  return transition([now, apiKey = std::string(apiKey)](DeploymentRecord& r) {
    restartOnCurrentProfile(r, now, apiKey);
  });
}

// ---- Applied by the watch of a deployed model ----

Transition noteServiceProbe(Time checkedAt) {
  return transition([checkedAt](DeploymentRecord& r) { r.ServiceCheckedAt = checkedAt; });
}

// An empty `unhealthySince` closes the unhealthy spell. Status and ServiceCheckedAt are not
// touched; the check time comes from noteServiceProbe.
Transition showServiceVerdict(ServiceVerdict verdict, std::string_view message,
                              std::optional<Time> unhealthySince, std::string_view logLine,
                              Time now) {
  return transition([verdict, message = std::string(message), unhealthySince,
                     logLine = std::string(logLine), now](DeploymentRecord& r) {
    r.ServiceHealth = verdict;
    r.ServiceUnhealthySince = unhealthySince;
    r.Message = message;
    if (!logLine.empty()) {
      appendLogLine(r, logLine, now);
    }
  });
}

Transition noteAutoRestartLimit(Time now) { return noteLine(kAutoRestartLimitLine, now); }

Transition autoRestart(Time now, std::string_view apiKey) {
  return transition([now, apiKey = std::string(apiKey)](DeploymentRecord& r) {
    // Saved before the restart, because markStarting empties the list. With two earlier restarts
    // the list goes back with three entries and the message says 第 3 次.
    std::vector<Time> restarts = std::move(r.AutoRestarts);
    restartOnCurrentProfile(r, now, apiKey);
    restarts.push_back(now);
    r.AutoRestarts = std::move(restarts);
    // Replaces the message markStarting set, and has to come before the step line that logs it.
    r.Message = fmt::format("正在自动重启 AI 模型（第 {} 次）", r.AutoRestarts.size());
    appendStepLine(r, now);
  });
}

Transition showAccessible(bool accessible) {
  return transition([accessible](DeploymentRecord& r) { r.Accessible = accessible; });
}

// ---- Applied at start-up ----

Transition forgetServiceVerdict() {
  // Puts the success message back because the current one may describe the verdict being
  // forgotten. It does not look at the status, so it suits only succeeded records.
  // ServiceCheckedAt stays.
  return transition([](DeploymentRecord& r) {
    r.ServiceHealth = ServiceVerdict::Unknown;
    r.ServiceUnhealthySince.reset();
    r.Message = kSucceededMessage;
  });
}

Transition takeModelIdentity(std::string_view apiKey) {
  return transition(
      [apiKey = std::string(apiKey)](DeploymentRecord& r) { setModelIdentity(r, apiKey); });
}

// Checks the same four fields setModelIdentity writes. A field added to one belongs in the other
// too, or an outdated record would pass as current.
bool hasModelIdentity(const DeploymentRecord& r, std::string_view apiKey) {
  return r.ModelName == kModelName && r.ModelVersion == kModelVersion &&
         r.ModelID == kServedModelId && r.APIKey == apiKey;
}

bool resumesAfterRestart(const DeploymentRecord& r) { return resumesOfCurrentRun(r) < kMaxResumes; }

Transition resumeAfterRestart(Time now) {
  return transition([now](DeploymentRecord& r) {
    // Tested before the new line is added, so exactly kMaxResumes resumes are let through: with a
    // limit of 3, three restarts log a line and the fourth ends the run.
    if (resumesAfterRestart(r)) {
      appendLogLine(r, kResumedLogLine, now);
      return;
    }
    const std::string reason =
        fmt::format("服务已 {} 次重启后继续部署仍未完成，不再自动继续，请重试", kMaxResumes);
    // A service start ends at Stopped and any other run at Failed, the latter with its API URL
    // emptied. Neither helper logs, so the step line below does.
    if (r.Status == DeploymentStatus::Starting) {
      markStartFailed(r, reason, now);
    } else {
      markFailed(r, reason, "", now);
    }
    appendStepLine(r, now);
  });
}

// ---- Applied by the runs ----

Transition showRunStep(const RunStep& step) {
  // The stage has to be a word from kStages: stageMessage follows the table lookup without a null
  // check, so "failed" or "stopped" must not be passed. A stage without a default text blanks the
  // message.
  return transition([status = step.status, stage = std::string(step.stage),
                     progress = step.progress,
                     phaseProgress = step.phaseProgress](DeploymentRecord& r) {
    // None means the step keeps the record's status.
    if (status != DeploymentStatus::None) {
      r.Status = status;
    }
    showStage(r, stage, stageMessage(stage), progress, phaseProgress);
    r.Transfer = {};  // nothing is being transferred
  });
}

// Takes the message from `shown`, not from the stage table, and replaces the transfer and file
// fields as one set so they describe the same snapshot.
Transition showPreparation(const StageProgress& shown, const ArtifactProgress& snapshot) {
  return transition([shown, snapshot](DeploymentRecord& r) {
    showStage(r, shown.stage, shown.message, shown.progress, shown.phaseProgress);
    r.Transfer = snapshot.Transfer;
    r.TotalFiles = snapshot.TotalFiles;
    r.CompletedFiles = snapshot.CompletedFiles;
    r.CurrentFile = snapshot.CurrentFile;
    r.CurrentFileIndex = snapshot.CurrentFileIndex;
    r.Files = snapshot.Files;
  });
}

// Reuses Transfer for the startup's byte counts; the file list and its counters stay as the
// preparation left them.
Transition showStartup(const StageProgress& shown, std::int64_t currentBytes,
                       std::int64_t totalBytes, bool estimated) {
  return transition([shown, currentBytes, totalBytes, estimated](DeploymentRecord& r) {
    showStage(r, shown.stage, shown.message, shown.progress, shown.phaseProgress);
    r.Transfer = {.CurrentBytes = currentBytes, .TotalBytes = totalBytes, .Estimated = estimated};
  });
}

Transition followHostWork(const HostWork& work) {
  return transition([work](DeploymentRecord& r) { r.HostJob = work; });
}

Transition endHostWork() {
  return transition([](DeploymentRecord& r) { r.HostJob.reset(); });
}

// Progress is left where the start got to, so the overall percentage does not fall back and
// reachedServiceStart can still tell that the start had begun. The byte counts stay too; only
// their estimated mark goes.
Transition showStoppingFailedStart(FailedStartCause cause) {
  return transition([cause](DeploymentRecord& r) {
    r.Stage = kStageStopping;
    switch (cause) {
      case FailedStartCause::Failed:
        r.Message = "模型服务启动失败，正在停止并释放显存";
        break;
      case FailedStartCause::StartLimit:
        r.Message = "模型服务启动超时，正在停止并释放显存";
        break;
      case FailedStartCause::RunLimit:
        r.Message = "部署超过 6 小时，正在停止并释放显存";
        break;
    }
    r.Transfer.Estimated = false;
  });
}

Transition failDeployment(std::string_view error, std::string_view apiURL, Time now) {
  return transition([error = std::string(error), apiURL = std::string(apiURL),
                     now](DeploymentRecord& r) { markFailed(r, error, apiURL, now); });
}

Transition failStart(std::string_view error, Time now) {
  return transition(
      [error = std::string(error), now](DeploymentRecord& r) { markStartFailed(r, error, now); });
}

Transition notePiAgentConfigWritten(std::string_view path) {
  return transition([path = std::string(path)](DeploymentRecord& r) {
    r.PiAgentConfigPath = path;
    r.PiAgentConfigReady = true;
  });
}

Transition completeDeployment(std::string_view apiURL, std::string_view piAgentConfigPath,
                              const Result<void>& piAgentWritten, Time now) {
  // Formatted now rather than when applied, since the change must not hold on to the caller's
  // result. A failed config write does not fail the deployment: it becomes a log line and a false
  // PiAgentConfigReady.
  std::optional<std::string> unwritten;
  if (!piAgentWritten) {
    unwritten = fmt::format("Pi Agent 配置文件自动生成失败: {}", piAgentWritten.error().text);
  }
  return transition([apiURL = std::string(apiURL),
                     piAgentConfigPath = std::string(piAgentConfigPath),
                     unwritten = std::move(unwritten), now](DeploymentRecord& r) {
    r.HostJob.reset();
    r.Status = DeploymentStatus::Succeeded;
    r.Stage = kStageReady;
    r.Message = kSucceededMessage;
    // Clears the check time and unhealthy spell first, then sets Unknown: the model is there to be
    // watched but has not been asked yet. AutoRestarts is left alone, so automatic restarts keep
    // counting across a successful start.
    clearServiceVerdict(r);
    r.ServiceHealth = ServiceVerdict::Unknown;
    r.Progress = 100;
    r.PhaseProgress = 100;
    r.Transfer = {};  // nothing is being transferred
    r.APIURL = apiURL;
    r.Accessible = true;
    r.PiAgentConfigPath = piAgentConfigPath;
    r.PiAgentConfigReady = !unwritten.has_value();
    r.FinishedAt = now;
    if (unwritten) {
      appendLogLine(r, *unwritten, now);
    }
  });
}

}  // namespace nbx
