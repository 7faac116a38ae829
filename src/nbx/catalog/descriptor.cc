/*
 * Fills the catalog descriptor from constants plus the runtime image passed in. buildDescriptor()
 * is the entry point: it takes the switches and the mode list from local helpers, writes numeric
 * parameter limits as JSON text, and places the same image data both in the artifact group and in
 * the runtimeImage member. Nothing is stored between calls, so each call builds a new value.
 */
#include "nbx/catalog/descriptor.h"

#include <fmt/core.h>

#include <string_view>

#include "nbx/build_settings.h"
#include "nbx/catalog/deployment_mode.h"
#include "nbx/catalog/model.h"

namespace nbx {

namespace {

// Decimal digits are already valid JSON, so 265000 becomes the raw text 265000 and not a quoted
// string.
json::RawJson integer(std::int64_t value) { return {std::to_string(value)}; }

// The names in the list are switched on; singleStreamOnly is entered separately as an explicit
// false, so the key is present rather than missing.
std::map<std::string, bool> capabilities() {
  std::map<std::string, bool> switches;
  for (std::string_view name :
       {"cancelDeployment", "customContextLength", "deleteArtifacts", "diskSpaceCleanup",
        "modelResources", "multiConcurrency", "multiMachine", "networkDriveReuse", "piAgentConfig",
        "prebuiltImages", "resourceSnapshot", "restartStopped", "runtimeCache",
        "selectiveProcessStop", "stopExistingConfirmation", "unifiedProgress"}) {
    switches.emplace(name, true);
  }
  switches.emplace("singleStreamOnly", false);
  return switches;
}

// The maxNumSeqs values are literals here, while a preset deployment takes its limit from
// DeploymentMode::MaxNumSeqs(). Both must agree: 1 for single-stream, 8 for the others.
std::vector<ModeDescriptor> modes() {
  // Computed once and copied into each entry, since the reference does not depend on the mode.
  const std::string image = runtimeImageReference();
  return {
      {.id = std::string(kModeMultiConcurrency),
       .title = "8 并发调度模式",
       .maxNumSeqs = 8,
       .description = "默认允许最多 8 个请求进入调度；320K 配置下实际同时驻留数仍由 KV 容量决定。",
       .pros = {"短请求可并行调度", "保留 MTP 推测解码", "复用已验收运行镜像"},
       .cons = {"不支持 8 路 320K 请求同时驻留", "并发增加时单请求延迟上升"},
       .image = image},
      {.id = std::string(kModeSingleStream),
       .title = "单流兼容模式",
       .maxNumSeqs = 1,
       .description = "固定 max_num_seqs=1，保留 MTP、启动预热和 FULL_DECODE_ONLY CUDA Graph。",
       .pros = {"单请求延迟稳定", "复用并发模式的高性能运行配方"},
       .cons = {"一次只处理一个请求", "并发请求会排队"},
       .image = image},
      {.id = std::string(kModeCustom),
       .title = "自定义上下文模式",
       .maxNumSeqs = 8,
       .description = "保持 MTP、启动预热和 FULL_DECODE_ONLY CUDA Graph，可将上下文长度调整到 "
                      "128K–320K。",
       .pros = {"可按任务缩短上下文", "降低单次请求 KV 使用量"},
       .cons = {"并发请求可能排队", "完整上下文请求会占用大部分 KV 容量"},
       .image = image},
  };
}

}  // namespace

// Ranges and defaults come from the same constants that normalizeDeploymentSettings() enforces, so
// what is advertised matches what is accepted. The numbers inside the Chinese texts, such as 320K
// and 8, are plain text and need editing by hand when a constant changes. Designated initializers
// must follow the member order of the structs, and the highlights are positional: label, value,
// description.
Descriptor buildDescriptor(const RuntimeImageDescriptor& image) {
  return {
      .protocolVersion = std::string(kProtocolVersion),
      .minHostProtocolVersion = std::string(kProtocolVersion),
      .package = std::string(build::kAppPackageId),
      .name = std::string(kModelName),
      .model = {.name = std::string(kModelName),
                .contextLength = kDefaultContextLength,
                .minContextLength = kMinContextLength,
                .maxContextLength = kMaxContextLength,
                .safeReserveBytes = kSafeReserveBytes,
                .estimatedMemoryBytes = kEstimatedMemoryBytes,
                .maxConcurrency = kMaxConcurrency,
                .networkDrivePath = fmt::format("/{}/", kModelStoragePath),
                .reuseAcrossDevices = true},
      .parameters = {{.id = "contextLength",
                      .label = "上下文长度",
                      .type = "integer",
                      .unit = "tokens",
                      .defaultValue = integer(kDefaultContextLength),
                      .min = integer(kMinContextLength),
                      .max = integer(kMaxContextLength),
                      .step = integer(1000),
                      .description =
                          "265K上下文解码性能更好, 项目更大时,可以设置更大值避免上下文压缩,"
                          "最大支持 320K"},
                     {.id = "concurrency",
                      .label = "并发数",
                      .type = "integer",
                      .unit = {},
                      .defaultValue = integer(kMaxConcurrency),
                      .min = integer(kMinConcurrency),
                      .max = integer(kMaxConcurrency),
                      .step = integer(1),
                      .description =
                          "vLLM 调度上限，默认 8；实际驻留数仍由统一内存和 KV 容量决定。"}},
      .highlights = {{"上下文", "128K–320K", "默认 265,000 tokens，可按 1K 调整"},
                     {"调度", "最高 8", "max_num_seqs 默认 8，可按 1–8 调整"},
                     {"推测解码", "MTP16 + IndexShare", "恢复已验收的单路与并发性能配方"},
                     {"CUDA Graph", "FULL_DECODE_ONLY",
                      "已验证 [1,17] capture，保留 Inductor 编译与缓存"}},
      .supportedDevices = {"Dora", "R5000"},
      .capabilities = capabilities(),
      .artifacts = {{std::string(kRuntimeImageArtifactRole),
                     {.name = "Tavu 5.2 Brisk 预构建运行镜像",
                      .repository = std::string(build::kRegistryCdnHost),
                      .files = {{.name = image.name,
                                 .size = image.size,
                                 .sha256 = image.sha256,
                                 .urls = {},
                                 .url = image.url}}}}},
      .runtimeImage = image,
      .modes = modes(),
  };
}

}  // namespace nbx
