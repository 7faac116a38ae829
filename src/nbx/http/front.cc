// The HTTP front: headers on every response, preflight answers, path
// cleaning, the route table, the deployment item router and the handlers.
#include "nbx/http/front.h"

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "nbx/api/pi_agent_config.h"
#include "nbx/build_settings.h"
#include "nbx/catalog/deployment_settings.h"
#include "nbx/catalog/descriptor.h"
#include "nbx/http/path_clean.h"
#include "nbx/http/respond.h"
#include "resources/nbx_resources.h"

namespace nbx {

namespace {

using Handler = void (Front::*)(const HttpRequest&, HttpResponse&);

// Turns each HTTP request into one response. The function that handler() returns sets the shared
// headers, answers OPTIONS itself and gives other methods to route(), which redirects a path that
// is not in canonical form and otherwise calls a member function from a constant table. Handlers
// that act for a caller answer 401 when no identity is found, then pass the call to an API object
// and write its ApiReply. Paths below a deployment prefix are dispatched a second time, by their
// segments. Logging comes last because it reads the final status and body.
struct Route {
  std::string_view path;  // ends in "/" for a prefix route
  Handler handler;
};

// health() fills this by position, so the member order is part of its contract; jsonFields() pairs
// each JSON key with the member it comes from.
struct HealthBody {
  bool ok = false;
  std::string package;
  std::string protocolVersion;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("ok", &HealthBody::ok),
                      json::field("package", &HealthBody::package),
                      json::field("protocolVersion", &HealthBody::protocolVersion)};
  }
};

// Both end in "/", which makes route() treat them as prefix routes and leaves the id first once
// deployment() strips them. The route table names the entries by index, so a new prefix needs its
// own row there.
constexpr std::string_view kDeploymentPrefixes[] = {"/api/v1/deployments/", "/api/deployments/"};

// Go-style redirect answer: Location, and a short HTML body for GET.
void redirect(const HttpRequest& request, HttpResponse& response, const std::string& location) {
  response.status = 301;
  response.headers.set("Location", location);
  // Other methods get the status and Location alone, with no body.
  if (request.method == "GET" || request.method == "HEAD") {
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    response.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

Front::Front(std::vector<std::string> allowedOrigins, RecordStore& state, DeploymentsAPI& api,
             PodsAPI& pods, DeploymentWatchAPI& watches, EventStreams& streams, const Logger& log,
             bool accessLog)
    : allowedOrigins_(std::move(allowedOrigins)),
      state_(state),
      api_(api),
      pods_(pods),
      watches_(watches),
      streams_(streams),
      log_(log),
      accessLog_(accessLog) {}

// The request is not read, so no identity is needed and each method that gets here receives the
// same 200.
void Front::health(const HttpRequest&, HttpResponse& response) {
  writeJSON(response, 200,
            HealthBody{true, std::string(build::kAppPackageId), std::string(kProtocolVersion)});
}

// The static is built by the first call, and threads that arrive meanwhile wait for it. If parsing
// throws, it stays unbuilt, that request becomes a 500 in handler(), and the next call tries
// again. The ordered JSON type keeps the keys in the order of the embedded text.
void Front::apiDescription(const HttpRequest&, HttpResponse& response) {
  // Compact like every JSON answer; the embedded file is laid out for readers.
  static const std::string compact =
      nlohmann::ordered_json::parse(resources::apiDescription).dump();
  // The body parameter is taken by value, so the response gets its own copy and the shared text
  // stays intact.
  writeJSONText(response, 200, compact);
}

void Front::descriptor(const HttpRequest&, HttpResponse& response) {
  writeReply(response, descriptorCache_.answer());
}

// Checks the identity but not the method, so a POST gets the same answer as a GET.
void Front::listDevices(const HttpRequest& request, HttpResponse& response) {
  const std::string identity = requestUserID(request);
  if (identity.empty()) {
    writeError(response, 401, kIdentityRequired);
    return;
  }
  writeReply(response, pods_.devices(request.context, identity));
}

void Front::requirements(const HttpRequest& request, HttpResponse& response) {
  // The method comes before the identity here, unlike in deployments(): a POST without an identity
  // gets 405, not 401.
  if (request.method != "GET") {
    writeEmpty(response, 405);
    return;
  }
  const std::string identity = requestUserID(request);
  if (identity.empty()) {
    writeError(response, 401, kIdentityRequired);
    return;
  }
  writeReply(response,
             pods_.requirements(request.context, identity, request.queryValue("serialNumber"),
                                requestedContextLength(request)));
}

void Front::staticPage(const HttpRequest& request, HttpResponse& response) {
  // The table's "/" entry is a prefix of every path, so route() also sends leftovers such as
  // "/favicon.ico" here.
  if (request.path != "/") {
    writeEmpty(response, 404);
    return;
  }
  response.status = 200;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  response.body = resources::landingPage;
}

// The identity is settled before the method is looked at: a PUT without one gets 401, and with one
// 405.
void Front::deployments(const HttpRequest& request, HttpResponse& response) {
  const std::string userID = requestUserID(request);
  if (userID.empty()) {
    writeError(response, 401, kIdentityRequired);
    return;
  }
  if (request.method == "GET") {
    writeReply(response, api_.list(request.context, userID));
  } else if (request.method == "POST") {
    // A null pointer means requestBody() has already written the 400, so nothing may be written
    // after it.
    if (const std::string* body = requestBody(request, response)) {
      writeReply(response, api_.create(request.context, userID, *body));
    }
  } else {
    writeEmpty(response, 405);
  }
}

void Front::deploymentEvents(const HttpRequest& request, HttpResponse& response) {
  const std::string userID = requestUserID(request);
  if (userID.empty()) {
    writeError(response, 401, kIdentityRequired);
    return;
  }
  if (request.method != "GET") {
    writeEmpty(response, 405);
    return;
  }
  // The result is either a watch or a finished reply. A refusal is therefore sent as an ordinary
  // answer before any stream begins. Last-Event-ID is what an event stream client sends when it
  // reconnects, naming the last event it received.
  std::expected<std::unique_ptr<DeploymentFeed::Watch>, ApiReply> watch =
      watches_.watch(userID, request.strictQueryValue("id"), request.headers.get("Last-Event-ID"));
  if (!watch) {
    writeReply(response, std::move(watch).error());
    return;
  }
  // The watch is held by a unique_ptr, which cannot be copied, so it is passed on as an rvalue and
  // must not be used here afterwards.
  streams_.answer(*std::move(watch), response);
}

HttpHandler Front::handler() {
  return [this](const HttpRequest& request, HttpResponse& response) {
    const Clock& clock = state_.clock();
    const Clock::TimePoint began = clock.now();
    // Done before any dispatch, so that preflights, redirects and error answers carry these
    // headers too.
    applyFrontHeaders(request, response);
    // A preflight is answered without looking at path or identity, so even an unknown path gets
    // 204.
    if (request.method == "OPTIONS") {
      writeEmpty(response, 204);
    } else {
      try {
        route(request, response);
      } catch (...) {
        // Last resort: no handler failure may take the connection down silently.
        const HttpHeaders front = response.headers;
        // Drops a half-written status and body but keeps the headers, without which a browser
        // would hide the error from a cross-origin page. They are copied out first because this
        // assignment replaces the object they live in.
        response = HttpResponse{.status = 500, .headers = front};
        writeError(response, 500, "internal server error");
      }
    }
    // Stands after both branches, so preflights and caught failures are logged as well. The
    // duration ends when the handler returns.
    logRequest(request, response, clock.now() - began);
  };
}

void Front::logRequest(const HttpRequest& request, const HttpResponse& response,
                       Clock::Duration took) const {
  const bool failed = response.status >= 500;
  // With the access log off, a 404 leaves here before any field is built.
  if (!failed && !accessLog_) {
    return;
  }
  // Only the identity of the headers, never a body but the answer's error.
  std::vector<LogField> fields = {{"event", failed ? "request_failed" : "request"},
                                  {"method", request.method},
                                  {"path", request.path},
                                  {"status", response.status},
                                  {"bytes", static_cast<std::int64_t>(response.body.size())},
                                  {"took", formatDuration(took)},
                                  {"user", requestUserID(request)}};
  if (failed) {
    fields.emplace_back("error", replyError(response.body));
    log_.log(response.status == 500 ? LogLevel::Error : LogLevel::Warn, "request failed",
             std::move(fields));
  } else {
    log_.info("request", std::move(fields));
  }
}

// There are three cases. Without an Origin the answer is open to "*"; a listed origin is echoed
// with credentials allowed; an unlisted one gets no Allow-Origin header, so a browser withholds
// the answer from the page although the request has still been carried out.
void Front::applyFrontHeaders(const HttpRequest& request, HttpResponse& response) const {
  response.headers.set("Cache-Control", "no-store");
  const std::string_view origin = trimSpace(request.headers.get("Origin"));
  if (origin.empty()) {
    response.headers.set("Access-Control-Allow-Origin", "*");
  } else if (std::ranges::find(allowedOrigins_, origin) != allowedOrigins_.end()) {
    // Browsers reject "*" for requests with credentials, so the origin itself is named, and Vary
    // stops a cache from serving this answer to another origin.
    response.headers.set("Access-Control-Allow-Origin", origin);
    response.headers.set("Access-Control-Allow-Credentials", "true");
    response.headers.set("Vary", "Origin");
  }
  // A browser checks its preflight against these two lists, so a new custom request header, or a
  // new method such as PUT, must be added here before web pages can use it.
  response.headers.set("Access-Control-Allow-Headers", "Content-Type, X-NB-User-ID, Last-Event-ID");
  response.headers.set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
}

void Front::route(const HttpRequest& request, HttpResponse& response) {
  // The order of rows does not affect the result: exact paths are distinct, and prefix rows
  // compete by length.
  static constexpr Route kRoutes[] = {
      {"/api/v1/health", &Front::health},
      {"/api/health", &Front::health},
      {"/api/v1/descriptor", &Front::descriptor},
      {"/api/catalog", &Front::descriptor},
      {"/api/v1/openapi.json", &Front::apiDescription},
      {"/api/openapi.json", &Front::apiDescription},
      {"/api/v1/devices", &Front::listDevices},
      {"/api/devices", &Front::listDevices},
      {"/api/v1/deployments/requirements", &Front::requirements},
      {"/api/deployments/requirements", &Front::requirements},
      {"/api/v1/deployments", &Front::deployments},
      {"/api/deployments", &Front::deployments},
      {"/api/v1/deployments/events", &Front::deploymentEvents},
      {"/api/deployments/events", &Front::deploymentEvents},
      {kDeploymentPrefixes[0], &Front::deployment},
      {kDeploymentPrefixes[1], &Front::deployment},
      {"/", &Front::staticPage},
  };
  const std::string cleaned = cleanPath(request.path);
  // Matching only ever sees canonical paths. "/api//health" is answered with a redirect to
  // "/api/health", and the query string is carried along unchanged.
  if (cleaned != request.path) {
    std::string location = escapePath(cleaned);
    if (!request.rawQuery.empty()) {
      location += "?" + request.rawQuery;
    }
    redirect(request, response, location);
    return;
  }
  // An exact route wins; otherwise the longest prefix route ("/" matches all).
  const Route* best = nullptr;
  for (const Route& r : kRoutes) {
    // Exact rows do not forgive a final slash: "/api/health/" matches none of them and ends at the
    // "/" row, which answers 404.
    if (!r.path.ends_with('/') && request.path == r.path) {
      best = &r;
      break;
    }
  }
  // Once an exact row is found its path has no final slash, so this loop changes nothing. For
  // "/api/deployments/42" the 17-character prefix beats the one-character "/". A cleaned path
  // starts with "/", so the "/" row matches at least and best is not null at the call below.
  for (const Route& r : kRoutes) {
    if (best == nullptr || best->path.ends_with('/')) {
      if (r.path.ends_with('/') && request.path.starts_with(r.path) &&
          (best == nullptr || r.path.size() > best->path.size())) {
        best = &r;
      }
    }
  }
  (this->*(best->handler))(request, response);
}

// Strips the prefix, splits the rest at slashes and reads it as an id, optionally followed by one
// action word.
void Front::deployment(const HttpRequest& request, HttpResponse& response) {
  const std::string userID = requestUserID(request);
  if (userID.empty()) {
    writeError(response, 401, kIdentityRequired);
    return;
  }
  std::string_view rest = request.path;
  // Neither prefix begins with the other, so at most one can match and their order is free.
  for (const std::string_view prefix : kDeploymentPrefixes) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  while (rest.starts_with('/')) {
    rest.remove_prefix(1);
  }
  // Makes "42/" and "42" the same item, since cleaning keeps a final slash.
  while (rest.ends_with('/')) {
    rest.remove_suffix(1);
  }
  std::vector<std::string_view> pieces;
  // "42/cancel" gives "42" from position 0, then "cancel" from position 3. On the last piece slash
  // is npos, and substr cuts the oversized count at the end of the text. An empty rest still
  // yields one empty piece, so pieces[0] exists.
  for (std::size_t start = 0;;) {
    const std::size_t slash = rest.find('/', start);
    pieces.push_back(rest.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  // Reached by a bare "/api/deployments/", which the prefix row catches because of its final
  // slash.
  if (pieces[0].empty()) {
    writeError(response, 400, kDeploymentIDRequired);
    return;
  }
  const std::string id(pieces[0]);
  if (pieces.size() == 1) {
    if (request.method == "GET") {
      writeReply(response, api_.read(id, userID));
    } else if (request.method == "PATCH") {
      if (const std::string* body = requestBody(request, response)) {
        writeReply(response, api_.rename(id, userID, *body));
      }
    } else if (request.method == "DELETE") {
      writeReply(response, api_.remove(id, userID));
    } else {
      writeEmpty(response, 405);
    }
    return;
  }
  using Handler = ApiReply (*)(DeploymentsAPI&, const HttpRequest&, const std::string& id,
                               const std::string& userID);
  // One row for each action word. The lambdas give API calls with different parameters one
  // signature, and since they capture nothing they convert to plain function pointers, which lets
  // the table be constexpr.
  struct Action {
    std::string_view word;
    std::string_view method;
    Handler handler;  // null: the Pi Agent file, answered by the front
  };
  static constexpr Action kActions[] = {
      {"cancel", "POST",
       [](DeploymentsAPI& api, const HttpRequest&, const std::string& id, const std::string& user) {
         return api.cancel(id, user);
       }},
      {"retry", "POST",
       [](DeploymentsAPI& api, const HttpRequest&, const std::string& id, const std::string& user) {
         return api.retry(id, user);
       }},
      {"cleanup", "POST",
       [](DeploymentsAPI& api, const HttpRequest& request, const std::string& id,
          const std::string& user) { return api.cleanup(request.context, id, user); }},
      {"stop", "POST",
       [](DeploymentsAPI& api, const HttpRequest&, const std::string& id, const std::string& user) {
         return api.stop(id, user);
       }},
      {"start", "POST",
       [](DeploymentsAPI& api, const HttpRequest&, const std::string& id, const std::string& user) {
         return api.start(id, user);
       }},
      {"pi-agent-config", "GET", nullptr},
  };
  const auto action = std::ranges::find(kActions, pieces[1], &Action::word);
  // pieces[1] exists because a single piece has returned above. A longer path such as
  // "42/cancel/now" is refused even though its action word is known.
  if (pieces.size() > 2 || action == std::end(kActions)) {
    writeError(response, 404, kDeploymentEndpointNotFound);
    return;
  }
  // An unknown word is 404 whatever the method; only a known word with the wrong method gets 405.
  if (request.method != action->method) {
    writeEmpty(response, 405);
    return;
  }
  // Must come before the call below, which would otherwise go through a null pointer.
  if (action->handler == nullptr) {
    writeReply(response, piAgentConfig(state_, id, userID));
    return;
  }
  writeReply(response, action->handler(api_, request, id, userID));
}

}  // namespace nbx
