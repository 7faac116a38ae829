/*
 * Builds the compose text of one deployment: it checks the settings and the values the pod
 * reported, then replaces named slots in a compiled-in template. All checks run before any text is
 * built, so a failure never yields a partial document. One of the slots takes the overlay script,
 * whose shell lines carry the launch files as base64 and unpack them in the container.
 */
#include "nbx/runtime/compose.h"

#include <fmt/core.h>

#include <utility>

#include "base/base64.h"
#include "base/text.h"
#include "base/url.h"
#include "nbx/catalog/deployment_mode.h"
#include "nbx/catalog/model.h"
#include "resources/nbx_resources.h"

namespace nbx {

namespace {

// The launch files in the order they are installed.
const std::pair<std::string_view, std::string_view>* launchFiles(std::size_t& count) {
  // Static, so the returned pointer stays valid after the call; the pointer alone loses the
  // array's length, hence `count`.
  static const std::pair<std::string_view, std::string_view> files[] = {
      {"flashinfer-aot.sha256", resources::launchFlashinferAotSha256},
      {"prepare-320k-view.py", resources::launchPrepare320kView},
      {"tavu-entrypoint.sh", resources::launchTavuEntrypoint},
      {"tavu4-lmhead-fp8.py", resources::launchTavu4LmheadFp8},
      {"sitecustomize.py", resources::launchSitecustomize},
      {"startup-warmup.py", resources::launchStartupWarmup},
  };
  count = std::size(files);
  return files;
}

// Replaces every occurrence of the slot. The search goes on behind the inserted value, so a value
// that contains its own marker is not expanded again and cannot keep the loop running.
void fill(std::string& document, std::string_view slot, std::string_view value) {
  // Doubled braces are format escapes: the slot PORT gives the marker {{PORT}}.
  const std::string marker = fmt::format("{{{{{}}}}}", slot);
  for (std::size_t at = document.find(marker); at != std::string::npos;
       at = document.find(marker, at + value.size())) {
    document.replace(at, marker.size(), value);
  }
}

}  // namespace

std::string runtimeOverlayScript() {
  constexpr std::string_view kIndent = "          ";
  // The directory comes first because the redirections below need it. Each later line brings its
  // own leading newline, so the script ends without one.
  std::string script = fmt::format("{}mkdir -p {}", kIndent, kRuntimeOverlayDir);
  std::size_t count = 0;
  const auto* files = launchFiles(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& [name, content] = files[i];
    // Base64 text contains no single quote, so the shell quoting holds whatever the file contains.
    script += fmt::format("\n{}echo '{}' | base64 -d > {}/{}", kIndent, base64Encode(content),
                          kRuntimeOverlayDir, name);
    script += fmt::format("\n{}chmod 755 {}/{}", kIndent, kRuntimeOverlayDir, name);
  }
  return script;
}

Result<std::string> composeForSettings(std::int64_t concurrency, std::int64_t contextLength,
                                       std::string_view mode, std::string_view lanIP,
                                       std::string_view storageRoot) {
  if (!DeploymentMode(mode).Valid()) {
    return fail(errorf("unsupported deployment mode"));
  }
  if (concurrency < kMinConcurrency || concurrency > kMaxConcurrency) {
    return fail(errorf("concurrency must be between 1 and {}", kMaxConcurrency));
  }
  // Comes after the range check: single-stream with 0 reports the range, with 2 it reports this
  // error.
  if (mode == kModeSingleStream && concurrency != 1) {
    return fail(errorf("single-stream mode requires concurrency=1"));
  }
  if (contextLength < kMinContextLength || contextLength > kMaxContextLength) {
    return fail(errorf("context length must be between {} and {} tokens", kMinContextLength,
                       kMaxContextLength));
  }
  const std::string_view root = trimSpace(storageRoot);
  // The explicit length of 3 keeps the NUL in the set of refused characters; built from the bare
  // literal, the view would end before it.
  if (!root.starts_with('/') ||
      root.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail(errorf("device returned an invalid artifact storage root"));
  }
  // The trimmed copy is what goes into the document, so blanks around a reported address do no
  // harm.
  const std::string ip(trimSpace(lanIP));
  if (!isIPAddress(ip)) {
    return fail(errorf("device returned an invalid LAN IP address"));
  }
  std::string document(resources::composeTemplate);
  // The template's own leading comment is not part of the document.
  while (document.starts_with('#')) {
    document.erase(0, document.find('\n') + 1);
  }
  // Each fill scans the whole document, including values put in by earlier fills. The encoded
  // launch files cannot match a later marker, since base64 has no braces.
  fill(document, "IMAGE", runtimeImageReference());
  fill(document, "OVERLAY", runtimeOverlayScript());
  fill(document, "SERVED_MODEL", kServedModelId);
  fill(document, "PORT", std::to_string(kModelAPIPort));
  fill(document, "MODE", mode);
  fill(document, "LAN_IP", ip);
  fill(document, "MAX_MODEL_LEN", std::to_string(contextLength));
  fill(document, "MAX_NUM_SEQS", std::to_string(concurrency));
  fill(document, "KV_CACHE_BYTES", std::to_string(kKVCacheMemoryBytes));
  fill(document, "COMPILE_CACHE_DIR", kCompileCacheDir);
  if (document.ends_with('\n')) {
    document.pop_back();
  }
  return document;
}

}  // namespace nbx
