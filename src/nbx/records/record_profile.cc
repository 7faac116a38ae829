#include "nbx/records/record_profile.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/text.h"
#include "nbx/catalog/deployment_mode.h"
#include "nbx/catalog/model.h"
#include "nbx/records/transitions.h"

namespace nbx {

bool migrateRecordToCurrentProfile(DeploymentRecord& record) {
  std::string mode(trimSpace(record.Mode));
  if (!isOneOf(mode, {kModeSingleStream, kModeMultiConcurrency, kModeCustom})) {
    mode = kModeCustom;
  }
  std::int64_t concurrency = 1;
  if (mode != kModeSingleStream) {
    const bool usable = record.Concurrency >= kMinConcurrency &&
                        record.Concurrency <= kMaxConcurrency && record.MaxConcurrency > 1;
    concurrency = usable ? record.Concurrency : kMaxConcurrency;
  }
  const std::int64_t context =
      record.ContextLength >= kMinContextLength && record.ContextLength <= kMaxContextLength
          ? record.ContextLength
          : kDefaultContextLength;
  const std::string image = runtimeImageReference();
  const bool current = record.Mode == mode && record.Concurrency == concurrency &&
                       record.MaxNumSeqs == concurrency &&
                       record.MaxConcurrency == kMaxConcurrency &&
                       record.ContextLength == context && record.Image == image;
  record.Mode = mode;
  record.Concurrency = concurrency;
  record.MaxNumSeqs = concurrency;
  record.MaxConcurrency = kMaxConcurrency;
  record.ContextLength = context;
  record.Image = image;
  return !current;
}

void resetRecordForRetry(DeploymentRecord& record, std::string_view logText, const Time& now,
                         std::string_view apiKey) {
  if (migrateRecordToCurrentProfile(record)) {
    appendDeploymentLogText(record, "当前版本已将历史稳定配置迁移为当前高性能配置后重试", now);
  }
  queueRetry(record, logText, now, apiKey);
}

void restartWithCurrentProfile(DeploymentRecord& record, const Time& now, std::string_view apiKey) {
  if (migrateRecordToCurrentProfile(record)) {
    appendDeploymentLogText(record, "当前版本已将历史稳定配置迁移为当前高性能配置后启动", now);
  }
  startService(record, now, apiKey);
}

void autoRestart(DeploymentRecord& record, const Time& now, std::string_view apiKey) {
  std::vector<Time> restarts = std::move(record.AutoRestarts);
  restartWithCurrentProfile(record, now, apiKey);
  restarts.push_back(now);
  record.AutoRestarts = std::move(restarts);
  record.Message = fmt::format("正在自动重启 AI 模型（第 {} 次）", record.AutoRestarts.size());
  appendDeploymentLog(record, now);
}

bool isDiskSpaceDeploymentError(std::string_view text) {
  std::string folded;
  bool inBlank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      inBlank = true;
      continue;
    }
    if (inBlank && !folded.empty()) {
      folded += ' ';
    }
    inBlank = false;
    folded += c;
  }
  folded = asciiLower(folded);
  return containsAny(folded, {"no space left on device", "enospc", "磁盘空间不足"});
}

bool deploymentFailedForDiskSpace(const DeploymentRecord& record) {
  if (isDiskSpaceDeploymentError(record.Error) || isDiskSpaceDeploymentError(record.Message)) {
    return true;
  }
  return std::ranges::any_of(record.Logs, [](const DeploymentLog& line) {
    return isDiskSpaceDeploymentError(line.Message);
  });
}

}  // namespace nbx
