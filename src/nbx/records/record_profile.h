// Whether a deployment failed because the pod's disk was full, as its texts
// tell. Pure functions.
#pragma once

#include <string_view>

#include "nbx/records/record.h"

namespace nbx {

// True when `text` speaks of a full disk (any case, any blanks).
bool isDiskSpaceDeploymentError(std::string_view text);

// True when the record's error or message, or else any log line, speaks of a
// full disk.
bool deploymentFailedForDiskSpace(const DeploymentRecord& record);

}  // namespace nbx
