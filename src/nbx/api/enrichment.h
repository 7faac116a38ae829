// Live memory and disk figures for listed records, asked of the host at most
// once per pod and kind per listing.
//
// Thread rule: works on the caller's copies only; takes no lock.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/records/record.h"

namespace nbx {

// Fills in missing model identities and disk estimates, takes the host's
// disk figures of the model service, and the memory the service (or, when
// larger, the pod) uses; a stopped record uses none. A figure the host cannot
// give leaves the stored one. The stored records are not touched.
void enrichDeploymentRecords(const Context& ctx, const HostBridge& bridge,
                             std::vector<DeploymentRecord>& records, std::string_view userID,
                             std::string_view apiKey);

}  // namespace nbx
