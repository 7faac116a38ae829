// Which running model services on a pod a deployment would replace and which
// are protected, and the checks on the protected IDs a user confirmed. Pure
// functions.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "nbx/bridge/records.h"

namespace nbx {

// Each list holds no repeats and is sorted by bytes; an empty list is null.
struct ProcessConflicts {
  std::vector<std::string> replaceableIDs;
  std::vector<std::string> replaceableReasons;
  std::vector<std::string> protectedIDs;
  std::vector<std::string> protectedReasons;

  static constexpr auto jsonFields() {
    using P = ProcessConflicts;
    return std::tuple{json::field("replaceableIDs", &P::replaceableIDs),
                      json::field("replaceableReasons", &P::replaceableReasons),
                      json::field("protectedIDs", &P::protectedIDs),
                      json::field("protectedReasons", &P::protectedReasons)};
  }
};

inline constexpr std::string_view kDebugServiceId = "tavu52-brisk-origin-debug-v3";

// Every Ollama model with a package id is protected; of the services, this
// system's own and the old debug service are replaceable, services that
// share the pod ("tavu3tts") and small non-model services are ignored, and
// every other model service is protected.
ProcessConflicts classifyProcessConflicts(const std::vector<HostOllamaProcess>& ollamaPs,
                                          const std::map<std::string, HostServiceStatus>& services);

// The confirmed protected IDs trimmed, checked and without repeats (order of
// first appearance). At most 128 entries of at most 128 bytes, none empty or
// holding "/", "\", NUL, CR or LF.
Result<std::vector<std::string>> normalizeProcessIDs(const std::vector<std::string>& ids);

// The entries that are not blank, trimmed.
std::set<std::string> processIDSet(const std::vector<std::string>& ids);

// Without empty strings and repeats (exact comparison), in first-seen order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& items);

}  // namespace nbx
