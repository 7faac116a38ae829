#include "nbx/pipeline/run_outcome.h"

#include <fmt/core.h>

#include "base/url.h"
#include "nbx/catalog/model.h"
#include "nbx/catalog/public_text.h"
#include "nbx/client/pi_agent.h"
#include "nbx/progress/aggregation.h"

namespace nbx {

namespace {

// The elapsed time follows from it: every update sets it from the start.
void stampFinish(DeploymentRecord& record, const Time& now) { record.FinishedAt = now; }

}  // namespace

std::string modelAPIURL(std::string_view ip) {
  return fmt::format("http://{}:{}/v1", urlHost(ip), kModelAPIPort);
}

void finishRecord(DeploymentState& state, const std::string& id, std::string_view error,
                  std::string_view apiURL) {
  const Time now = state.clock().wallNow();
  state.updateRecord(id, [&](DeploymentRecord& r) {
    r.Status = kStatusFailed;
    r.Stage = kStageFailed;
    r.Message = publicServiceText("部署失败");
    r.Error = publicServiceText(error);
    r.APIURL = apiURL;
    stampFinish(r, now);
  });
}

void finishStart(DeploymentState& state, const std::string& id, std::string_view error) {
  const Time now = state.clock().wallNow();
  state.updateRecord(id, [&](DeploymentRecord& r) {
    r.Status = kStatusStopped;
    r.Stage = kStageStopped;
    r.Message = "AI 模型启动失败，模型文件已保留";
    r.Error = publicServiceText(error);
    r.Accessible = false;
    r.MemoryUsageBytes = 0;
    stampFinish(r, now);
  });
}

void completeRecord(DeploymentState& state, const std::string& id, std::string_view apiURL) {
  DeploymentRecord written = state.cloneRecord(id).value_or(DeploymentRecord{.ID = id});
  written.APIURL = apiURL;
  const Result<void> persisted = persistPiAgentConfig(written, state.dataDir());
  const Time now = state.clock().wallNow();
  state.updateRecord(id, [&](DeploymentRecord& r) {
    r.Status = kStatusSucceeded;
    r.Stage = kStageReady;
    r.Message = "部署成功";
    r.Progress = 100;
    r.PhaseProgress = 100;
    clearTransferFigures(r);
    r.Estimated = false;
    r.APIURL = apiURL;
    r.Accessible = true;
    r.PiAgentConfigPath = kPiAgentConfigPath;
    r.PiAgentConfigReady = persisted.has_value();
    stampFinish(r, now);
    if (!persisted) {
      appendDeploymentLogText(
          r, fmt::format("Pi Agent 配置文件自动生成失败: {}", persisted.error().text), now);
    }
  });
}

}  // namespace nbx
