// What a record is brought to before it runs again: the current profile of
// its settings, the reset of a failed record for a retry, the start of a
// stopped service, and the test for a deployment that failed because the
// pod's disk was full. Pure functions; the first three are transitions.
#pragma once

#include <string_view>

#include "base/time.h"
#include "nbx/records/record.h"

namespace nbx {

// Moves the record's mode, concurrency, sequence limit, context length and
// image to the current profile: a known mode (else "custom"), one sequence
// for single-stream, else its concurrency when in 1..8 (8 otherwise, and for
// records that allowed only one), the context length when in range (the
// default otherwise). True when anything changed.
bool migrateRecordToCurrentProfile(DeploymentRecord& record);

// Resets a failed record for a new run under the same id: profile migrated
// (with a log line when it changed), then queued for the retry (queueRetry).
void resetRecordForRetry(DeploymentRecord& record, std::string_view logText, const Time& now,
                         std::string_view apiKey);

// The user starts the stopped service again: profile migrated (with a log
// line when it changed), then "starting" (startService).
void restartWithCurrentProfile(DeploymentRecord& record, const Time& now, std::string_view apiKey);

// The watch restarts a model that stopped answering, as the user's start
// does: "starting" with "正在自动重启 AI 模型（第 <n> 次）", logged, where n
// counts this restart among those since the user last started or stopped
// the model.
void autoRestart(DeploymentRecord& record, const Time& now, std::string_view apiKey);

// True when `text` speaks of a full disk (any case, any blanks).
bool isDiskSpaceDeploymentError(std::string_view text);

// True when the record's error or message, or else any log line, speaks of a
// full disk.
bool deploymentFailedForDiskSpace(const DeploymentRecord& record);

}  // namespace nbx
