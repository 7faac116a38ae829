// The bridge's HTTP surface: matches a request to its endpoint, checks the
// caller's identity, injects the configured bridge errors and hands the call
// to the Host. Thread-safe; the returned handler may run on many threads.
#pragma once

#include <string_view>
#include <vector>

#include "base/http_server.h"
#include "host.h"
#include "sim_config.h"

namespace nbx::sim {

// The endpoint names that -bridge-errors accepts, one per bridge endpoint.
const std::vector<std::string_view>& endpointNames();

// A handler for HttpServer serving every endpoint under "/model-host/v1".
// `host` must outlive the handler. With `logRequests`, one line per request
// goes to the log.
HttpHandler makeBridgeHandler(Host& host, const SimOptions& options, bool logRequests);

}  // namespace nbx::sim
