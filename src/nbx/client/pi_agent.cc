/*
 * Turns a deployment record into the JSON provider configuration for Pi Agent and stores a copy
 * under the data directory. configObject builds the members, piAgentConfigData renders them as
 * text, and persistPiAgentConfig writes that text through a temporary file. The content includes
 * the record's API key, which is why the file's mode is set before anything is written.
 */
#include "nbx/client/pi_agent.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "nbx/catalog/model.h"

namespace nbx {

namespace {

constexpr std::string_view kProviderName = "tavu-5-2-brisk";
constexpr std::int64_t kMaxTokens = 16384;

// A context length below the minimum, including an unset 0, is replaced by the default: 0 gives
// 265000, while 200000 is kept. Larger values are not capped here.
nlohmann::json configObject(const DeploymentRecord& record) {
  const std::int64_t contextWindow =
      record.ContextLength >= kMinContextLength ? record.ContextLength : kDefaultContextLength;
  nlohmann::json model = {
      {"id", kServedModelId},
      {"name", kModelName},
      {"reasoning", true},
      {"input", {"text", "image"}},
      {"contextWindow", contextWindow},
      {"maxTokens", kMaxTokens},
      {"samplingParams", {{"temperature", 0.3}, {"top_p", 0.95}, {"top_k", 20}}},
      {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
      {"thinkingLevelMap",
       {{"off", "none"},
        {"minimal", "low"},
        {"low", "low"},
        {"medium", "medium"},
        {"high", "xhigh"},
        {"xhigh", "xhigh"},
        {"max", "xhigh"}}},
  };
  // The models list uses array() explicitly, since braces around a single JSON value can be taken
  // as that value rather than a list of one.
  nlohmann::json provider = {
      {"baseUrl", record.APIURL},
      {"api", "openai-completions"},
      {"apiKey", record.APIKey},
      {"compat",
       {{"supportsStore", false},
        {"supportsDeveloperRole", false},
        {"supportsReasoningEffort", true},
        {"maxTokensField", "max_tokens"},
        {"thinkingFormat", "chat-template"},
        {"chatTemplateKwargs",
         {{"enable_thinking", {{"$var", "thinking.enabled"}}},
          {"reasoning_effort", {{"$var", "thinking.effort"}}}}}}},
      {"models", nlohmann::json::array({model})},
  };
  return {{"providers", {{kProviderName, provider}}}};
}

}  // namespace

std::string piAgentConfigData(const DeploymentRecord& record) {
  // The object's members are kept sorted; the writer adds the indentation and
  // the shortest number forms.
  json::Writer w(2);
  w.raw(configObject(record).dump());
  std::string text = w.take();
  text += '\n';
  return text;
}

Result<void> persistPiAgentConfig(const DeploymentRecord& record, std::string_view dataDir) {
  // The trimmed ID serves only to detect a blank one; the file name uses the ID as recorded.
  const std::string_view id = trimSpace(record.ID);
  if (id.empty() || trimSpace(record.APIURL).empty()) {
    return fail(errorf("Pi Agent 配置缺少部署 ID 或 API 地址"));
  }
  // The ID becomes part of a file name, so separators and NUL are refused before any directory is
  // made. The length 3 keeps the NUL in the set.
  if (record.ID.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return fail(errorf("部署 ID 无效"));
  }
  const std::string directory = std::string(dataDir) + "/pi-agent";
  if (Result<void> made = makeDirs(directory, 0755); !made) {
    return fail(wrap(std::move(made).error(), "创建 Pi Agent 配置目录"));
  }
  const std::string content = piAgentConfigData(record);
  Result<AtomicFileWriter> file = AtomicFileWriter::create(directory, ".models-*.json");
  if (!file) {
    return fail(wrap(std::move(file).error(), "创建 Pi Agent 配置临时文件"));
  }
  // From here the writer removes the temporary file on every way out.
  if (Result<void> r = file->setMode(0600); !r) {
    return fail(wrap(std::move(r).error(), "设置 Pi Agent 配置权限"));
  }
  if (Result<void> r = file->write(content); !r) {
    return fail(wrap(std::move(r).error(), "写入 Pi Agent 配置"));
  }
  // Syncing comes before commit, so the final name is not given to a file whose bytes are still
  // unwritten.
  if (Result<void> r = file->sync(); !r) {
    return fail(wrap(std::move(r).error(), "同步 Pi Agent 配置"));
  }
  if (Result<void> r = file->close(); !r) {
    return fail(wrap(std::move(r).error(), "关闭 Pi Agent 配置"));
  }
  if (Result<void> r = file->commit(record.ID + "-models.json"); !r) {
    return fail(wrap(std::move(r).error(), "保存 Pi Agent 配置"));
  }
  return {};
}

}  // namespace nbx
