// The Pi Agent model-provider file of a deployment, as the web interface
// fetches it: written into the data folder on first demand when the run could
// not write it.
//
// Thread rule: safe from any thread; the file is written outside the
// record store's lock.
#pragma once

#include <string>

#include "nbx/api/api_reply.h"
#include "nbx/records/record_store.h"

namespace nbx {

// The file of the user's record `id`: 200 with its path, content and whether
// it is written; 404 for a record the user does not have, 409 before the
// deployment has an API address.
ApiReply piAgentConfig(RecordStore& state, const std::string& id, const std::string& userID);

}  // namespace nbx
