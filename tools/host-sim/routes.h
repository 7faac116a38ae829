// The bridge's HTTP surface: matches a request to its endpoint, checks the
// caller's identity, injects the configured bridge errors and hands the call
// to the Host. Thread-safe; the returned handler may run on many threads.
#pragma once

#include <string_view>
#include <vector>

#include "base/http_server.h"
#include "base/log.h"
#include "host.h"
#include "sim_config.h"

namespace nbx::sim {

// The endpoint names that -bridge-errors accepts, one per bridge endpoint.
const std::vector<std::string_view>& endpointNames();

// A handler for HttpServer serving every endpoint under "/model-host/v1".
// `host` must outlive the handler, and so must `requestLog`, which gets one
// line per request when it is given.
HttpHandler makeBridgeHandler(Host& host, const SimOptions& options, const Logger* requestLog);

}  // namespace nbx::sim
