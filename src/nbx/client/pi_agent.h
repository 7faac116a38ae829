// The Pi Agent model-provider file of a finished deployment: its content, and
// the copy the service keeps beside its record file. The file's place on the
// user's machine is only reported, never written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "nbx/records/record.h"

namespace nbx {

inline constexpr std::string_view kPiAgentConfigPath = "~/.pi/agent/models.json";

// The file content for `record`: members sorted by key, two-space
// indentation, a line feed at the end. Encoding the same record twice gives
// the same bytes.
std::string piAgentConfigData(const DeploymentRecord& record);

// Writes the stored copy "<data dir>/pi-agent/<id>-models.json" (mode 600)
// through a temporary ".models-*.json" file that no failure leaves behind.
// Each step's failure has its own text.
Result<void> persistPiAgentConfig(const DeploymentRecord& record, std::string_view dataDir);

}  // namespace nbx
