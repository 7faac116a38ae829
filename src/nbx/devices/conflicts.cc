/*
 * Sorts the services found on a pod into replaceable and protected ones, and cleans up lists of
 * process IDs. Classification collects IDs and reasons in ordered sets, which gives the sorted,
 * repeat-free lists of the result. The list helpers differ in strictness: normalizeProcessIDs
 * fails on a bad entry, while processIDSet and uniqueStrings just skip empty ones.
 */
#include "nbx/devices/conflicts.h"

#include <fmt/core.h>

#include "base/text.h"
#include "nbx/catalog/model.h"

namespace nbx {

namespace {

constexpr std::uint64_t kModelServiceMemoryFloor = 1073741824;  // 1 GiB
constexpr std::size_t kMaxProtectedIDs = 128;
constexpr std::size_t kMaxProtectedIDBytes = 128;

std::vector<std::string> sorted(const std::set<std::string>& items) {
  return {items.begin(), items.end()};
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (text.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Ollama processes are protected on their package ID alone, with no look at memory or name.
ProcessConflicts classifyProcessConflicts(
    const std::vector<HostOllamaProcess>& ollamaPs,
    const std::map<std::string, HostServiceStatus>& services) {
  std::set<std::string> replaceableIDs, replaceableReasons, protectedIDs, protectedReasons;
  for (const HostOllamaProcess& process : ollamaPs) {
    const std::string_view pkgId = trimSpace(process.pkgId);
    if (!pkgId.empty()) {
      protectedIDs.emplace(pkgId);
      protectedReasons.emplace("检测到受保护的 Ollama 模型服务");
    }
  }
  for (const auto& [key, status] : services) {
    const std::string name(trimSpace(key));
    const std::string lower = asciiLower(name);
    if (lower.empty() || lower.find("tavu3tts") != std::string::npos) {
      continue;
    }
    // Either sign is enough to count as a model service: one named "render" using 2 GiB is kept,
    // and so is "my-llama" using nothing. Both replaceable IDs contain "tavu", so low memory never
    // hides them.
    if (status.memoryUsage < kModelServiceMemoryFloor &&
        !containsAny(lower, {"vllm", "tavu", "llama", "model"})) {
      continue;  // too small, and not named like a model service
    }
    // Matching ignores case, and the constant is stored instead of the reported spelling.
    // Protected services keep their own spelling.
    if (lower == kModelServiceId) {
      replaceableIDs.emplace(kModelServiceId);
      replaceableReasons.insert(fmt::format("检测到本项目已部署的模型服务：{}", kModelServiceId));
    } else if (lower == kDebugServiceId) {
      replaceableIDs.emplace(kDebugServiceId);
      replaceableReasons.insert(fmt::format("检测到可替换的旧调试服务：{}", kDebugServiceId));
    } else {
      protectedIDs.insert(name);
      protectedReasons.emplace("检测到受保护的模型服务");
    }
  }
  return {sorted(replaceableIDs), sorted(replaceableReasons), sorted(protectedIDs),
          sorted(protectedReasons)};
}

Result<std::vector<std::string>> normalizeProcessIDs(const std::vector<std::string>& ids) {
  // Counted before repeats are removed, so 129 copies of one ID are refused.
  if (ids.size() > kMaxProtectedIDs) {
    return fail(errorf("protectedProcessIds exceeds the limit of {} processes", kMaxProtectedIDs));
  }
  std::vector<std::string> normalized;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    const std::string_view trimmed = trimSpace(id);
    if (trimmed.empty() || trimmed.size() > kMaxProtectedIDBytes ||
        trimmed.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string_view::npos) {
      return fail(errorf("invalid protected process ID {}", quote(trimmed)));
    }
    // The set spots repeats while the vector keeps the order: "b", " a ", "b" gives "b", "a".
    if (seen.emplace(trimmed).second) {
      normalized.emplace_back(trimmed);
    }
  }
  return normalized;
}

std::set<std::string> processIDSet(const std::vector<std::string>& ids) {
  std::set<std::string> set;
  for (const std::string& id : ids) {
    if (const std::string_view trimmed = trimSpace(id); !trimmed.empty()) {
      set.emplace(trimmed);
    }
  }
  return set;
}

// Nothing is trimmed, so "a" and " a" count as different strings.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& items) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const std::string& item : items) {
    if (!item.empty() && seen.insert(item).second) {
      unique.push_back(item);
    }
  }
  return unique;
}

}  // namespace nbx
