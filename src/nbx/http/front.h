// The HTTP front: headers on every response, preflight answers, path
// cleaning, the route table and the handlers behind it, which check the
// caller's identity and method and write what the APIs answer. It holds references
// to the parts it serves from; they must outlive it.
//
// Thread rule: handler() may run on many threads at once; the front's only
// mutable state, the descriptor cache, guards itself.
#pragma once

#include <string>
#include <vector>

#include "base/http_server.h"
#include "base/log.h"
#include "nbx/api/deployment_watch_api.h"
#include "nbx/api/deployments_api.h"
#include "nbx/api/pods_api.h"
#include "nbx/http/descriptor_cache.h"
#include "nbx/http/event_stream.h"
#include "nbx/records/record_store.h"

namespace nbx {

class Front {
 public:
  // `allowedOrigins`: web origins allowed to call with credentials. Requests
  // answered 5xx go to `log` (500 as errors, the others as warnings), and
  // every request too when `accessLog` holds.
  Front(std::vector<std::string> allowedOrigins, RecordStore& state, DeploymentsAPI& api,
        PodsAPI& pods, DeploymentWatchAPI& watches, EventStreams& streams,
        const Logger& log = Logger::silent(), bool accessLog = false);
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Answers every request; the front must outlive the returned handler.
  HttpHandler handler();

 private:
  // Handlers of the route table. Each answers every method it is reached with.
  void health(const HttpRequest& request, HttpResponse& response);
  void descriptor(const HttpRequest& request, HttpResponse& response);
  // The API's OpenAPI description, the same for everyone.
  void apiDescription(const HttpRequest& request, HttpResponse& response);
  void listDevices(const HttpRequest& request, HttpResponse& response);
  void requirements(const HttpRequest& request, HttpResponse& response);
  void deployments(const HttpRequest& request, HttpResponse& response);
  // The stream of the caller's deployment changes.
  void deploymentEvents(const HttpRequest& request, HttpResponse& response);
  // The item router under the deployment prefixes.
  void deployment(const HttpRequest& request, HttpResponse& response);
  // The landing page at "/"; a bare 404 for every other unmatched path.
  void staticPage(const HttpRequest& request, HttpResponse& response);

  void route(const HttpRequest& request, HttpResponse& response);
  // The request's line on the process log, when it gets one.
  void logRequest(const HttpRequest& request, const HttpResponse& response,
                  Clock::Duration took) const;
  void applyFrontHeaders(const HttpRequest& request, HttpResponse& response) const;

  const std::vector<std::string> allowedOrigins_;
  RecordStore& state_;
  DeploymentsAPI& api_;
  PodsAPI& pods_;
  DeploymentWatchAPI& watches_;
  EventStreams& streams_;
  DescriptorCache descriptorCache_;
  const Logger& log_;
  const bool accessLog_;
};

}  // namespace nbx
