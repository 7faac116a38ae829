/*
 * Turns each HTTP request into one call on the Host by walking a fixed table of method, path
 * pattern and lambda. The raw target is split into decoded segments, the first row that fits both
 * path and method is taken, and its wildcard segments reach the lambda along with the trimmed user
 * header. One seeded dice object, shared by all requests, can refuse the call before it runs or
 * overwrite its status afterwards. The endpoint names are read from the same table, so they cannot
 * drift from the routes.
 */
#include "routes.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"

namespace nbx::sim {

namespace {

constexpr std::string_view kPrefix = "/model-host/v1";
constexpr std::string_view kUserHeader = "X-NB-User-ID";

// A path pattern segment of "*" captures one (decoded) segment.
using Captures = std::vector<std::string>;
using Call =
    std::function<Answer(Host&, const HttpRequest&, const std::string& user, const Captures&)>;

// One row of the table. The lambdas index their captures unchecked, so a pattern needs at least as
// many "*" segments as its lambda reads. A new row demands the user header unless it sets
// needsUser to false.
struct Route {
  std::string_view method;
  std::vector<std::string_view> pattern;
  std::string_view endpoint;  // name for -bridge-errors and the request log
  Call call;
  bool needsUser = true;
};

// Built once, on first use, and constant afterwards, so threads can read it without a lock and
// pointers into it stay valid. Patterns may overlap: "devices/X/services/deploy" fits both the
// deploy row and the service-delete row, and the method decides between them.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET",
       {"devices"},
       "devices",
       [](Host& h, const HttpRequest&, const std::string& u, const Captures&) {
         return h.devices(u);
       }},
      {"GET",
       {"devices", "*", "process", "status"},
       "process-status",
       [](Host& h, const HttpRequest&, const std::string& u, const Captures& c) {
         return h.processStatus(u, c[0]);
       }},
      {"GET",
       {"devices", "*", "resources"},
       "resources",
       [](Host& h, const HttpRequest&, const std::string& u, const Captures& c) {
         return h.resources(u, c[0]);
       }},
      {"GET",
       {"devices", "*", "services", "*", "resources"},
       "service-resources",
       [](Host& h, const HttpRequest&, const std::string& u, const Captures& c) {
         return h.serviceResources(u, c[0], c[1]);
       }},
      {"GET",
       {"capabilities"},
       "capabilities",
       [](Host& h, const HttpRequest&, const std::string&, const Captures&) {
         // This row alone turns needsUser off, so it answers without an identity; injected errors
         // still apply to it.
         return h.capabilities();
       },
       false},
      {"POST",
       {"devices", "*", "images", "status"},
       "image-status",
       [](Host& h, const HttpRequest& r, const std::string& u, const Captures& c) {
         return h.imageStatus(u, c[0], r.body);
       }},
      {"POST",
       {"artifacts", "prepare"},
       "artifact-prepare",
       [](Host& h, const HttpRequest& r, const std::string& u, const Captures&) {
         return h.prepareArtifacts(u, r.body);
       }},
      {"GET",
       {"artifacts", "prepare", "*"},
       "artifact-status",
       [](Host& h, const HttpRequest&, const std::string& u, const Captures& c) {
         return h.artifactJob(u, c[0]);
       }},
      {"POST",
       {"artifacts", "prepare", "*", "cancel"},
       "artifact-cancel",
       [](Host& h, const HttpRequest&, const std::string& u, const Captures& c) {
         return h.cancelArtifactJob(u, c[0]);
       }},
      {"POST",
       {"devices", "*", "images", "load"},
       "image-load",
       [](Host& h, const HttpRequest& r, const std::string& u, const Captures& c) {
         return h.loadImage(u, c[0], r.body, r.context);
       }},
      {"GET",
       {"devices", "*", "images", "load", "*"},
       "image-load-status",
       [](Host& h, const HttpRequest&, const std::string& u, const Captures& c) {
         return h.imageLoadJob(u, c[0], c[1]);
       }},
      {"POST",
       {"devices", "*", "images", "load", "*", "cancel"},
       "image-load-cancel",
       [](Host& h, const HttpRequest&, const std::string& u, const Captures& c) {
         return h.cancelImageLoad(u, c[0], c[1]);
       }},
      {"POST",
       {"devices", "*", "images", "cleanup"},
       "image-cleanup",
       [](Host& h, const HttpRequest&, const std::string& u, const Captures& c) {
         return h.cleanupImages(u, c[0]);
       }},
      {"POST",
       {"devices", "*", "services", "deploy"},
       "deploy",
       [](Host& h, const HttpRequest& r, const std::string& u, const Captures& c) {
         return h.deploy(u, c[0], r.body, r.context);
       }},
      {"GET",
       {"devices", "*", "services", "progress"},
       "deploy-progress",
       [](Host& h, const HttpRequest& r, const std::string& u, const Captures& c) {
         // The service id comes from the query string, which pathSegments cuts off, so it plays no
         // part in choosing the row.
         return h.deployProgress(u, c[0], r.queryValue("serviceId"));
       }},
      {"POST",
       {"devices", "*", "services", "health"},
       "health",
       [](Host& h, const HttpRequest& r, const std::string& u, const Captures& c) {
         return h.health(u, c[0], r.body);
       }},
      {"POST",
       {"devices", "*", "process", "stop"},
       "process-stop",
       [](Host& h, const HttpRequest& r, const std::string& u, const Captures& c) {
         return h.stopProcesses(u, c[0], r.body);
       }},
      {"DELETE",
       {"devices", "*", "services", "*"},
       "service-delete",
       [](Host& h, const HttpRequest&, const std::string& u, const Captures& c) {
         return h.deleteService(u, c[0], c[1]);
       }},
  };
  return table;
}

// The raw path's segments after the prefix, each percent-decoded on its own so
// that an escaped "/" inside a serial number or job id stays inside its
// segment. nullopt when the path is outside the prefix or badly escaped.
std::optional<std::vector<std::string>> pathSegments(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(kPrefix)) {
    return std::nullopt;
  }
  path.remove_prefix(kPrefix.size());
  // The prefix must end at a segment boundary: "/model-host/v10/devices" starts with the prefix
  // too, but is rejected here, as is the bare prefix.
  if (!path.starts_with('/')) {
    return std::nullopt;
  }
  path.remove_prefix(1);
  std::vector<std::string> segments;
  while (true) {
    const std::size_t slash = path.find('/');
    // Splitting comes before decoding: "devices/A%2FB/resources" yields "devices", "A/B" and
    // "resources". Decoding first would yield four segments and miss the route.
    Result<std::string> segment = percentDecode(path.substr(0, slash), false);
    if (!segment) {
      return std::nullopt;
    }
    // Empty segments are kept, so "devices/" becomes "devices" and "", which does not fit the
    // one-segment "devices" pattern.
    segments.push_back(*std::move(segment));
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Captures hold the wildcard segments from left to right, and are meaningful only when this
// returns true; a failed match can leave some behind. For example,
// "devices/R5K-0001/services/tavu3tts/resources" captures "R5K-0001" and "tavu3tts".
bool matches(const Route& route, const std::vector<std::string>& segments, Captures& captures) {
  if (route.pattern.size() != segments.size()) {
    return false;
  }
  captures.clear();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (route.pattern[i] == "*") {
      // A wildcard needs some text, so "devices//resources" matches nothing instead of reaching
      // the Host with an empty serial number.
      if (segments[i].empty()) {
        return false;
      }
      captures.push_back(segments[i]);
    } else if (route.pattern[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

// Decides which calls fail by -bridge-errors (refused, the host does not
// act) and -bridge-errors-acting (carried out, then answered 500). The dice
// are seeded, so a run with the same seed and the same calls fails the same
// calls.
class ErrorDice {
 public:
  ErrorDice(BridgeErrorPlan refusals, BridgeErrorPlan acting, std::uint64_t seed)
      : refusals_(std::move(refusals)), acting_(std::move(acting)), random_(seed) {}

  // The status to refuse this call with, or 0 to let it through: 503, or
  // for a read also 500 (a read changes nothing either way).
  int refusal(std::string_view endpoint, std::string_view method) {
    if (!roll(refusals_.fractionFor(endpoint))) {
      return 0;
    }
    if (method != "GET") {
      return 503;
    }
    // The choice between 503 and 500 is a second draw under its own lock; roll has released mu_ by
    // now, so another thread's draw may fall between the two.
    MutexLock lock(mu_);
    return std::bernoulli_distribution(0.5)(random_) ? 503 : 500;
  }

  // True when this call, once carried out, is to be answered with 500.
  bool failsAfterActing(std::string_view endpoint) { return roll(acting_.fractionFor(endpoint)); }

 private:
  // A fraction of zero or less returns without drawing, so endpoints with no errors configured do
  // not shift the random sequence for the others. Draws lie in [0, 1): 0.25 fires for about one
  // call in four, and 1 fires every time.
  bool roll(double fraction) {
    if (fraction <= 0) {
      return false;
    }
    MutexLock lock(mu_);
    return std::uniform_real_distribution<double>(0, 1)(random_) < fraction;
  }

  // The plans never change after construction and are read without mu_; the generator changes with
  // every draw and needs it.
  const BridgeErrorPlan refusals_;
  const BridgeErrorPlan acting_;
  Mutex mu_;
  std::mt19937_64 random_ GUARDED_BY(mu_);
};

// Sets endpoint once a row fits the path, and leaves it alone otherwise. Identity is checked
// before the dice, so a 401 uses up no draw, and a refused call never reaches the roll for failing
// after acting.
Answer route(Host& host, ErrorDice& dice, const HttpRequest& request, std::string& endpoint) {
  const std::optional<std::vector<std::string>> segments = pathSegments(request.target);
  if (!segments) {
    return errorAnswer(404, "not found");
  }
  Captures captures;
  const Route* methodMismatch = nullptr;
  for (const Route& candidate : routes()) {
    if (!matches(candidate, *segments, captures)) {
      continue;
    }
    // A wrong method does not end the search, since a later row may fit the same path: DELETE on
    // "devices/X/services/deploy" passes over the POST row and ends at service-delete.
    if (candidate.method != request.method) {
      methodMismatch = &candidate;
      continue;
    }
    endpoint = candidate.endpoint;
    const std::string user(trimSpace(request.headers.get(kUserHeader)));
    if (candidate.needsUser && user.empty()) {
      return errorAnswer(401, fmt::format("{} is required", kUserHeader));
    }
    if (const int status = dice.refusal(candidate.endpoint, candidate.method); status != 0) {
      return errorAnswer(status, fmt::format("simulated host failure on {}", candidate.endpoint));
    }
    Answer answer = candidate.call(host, request, user, captures);
    // Rolled only after the Host has acted, so its state has already changed. The 500 replaces
    // whatever status the Host chose, errors included.
    if (dice.failsAfterActing(candidate.endpoint)) {
      answer.status = 500;  // the body the host would have sent, job ids included
    }
    return answer;
  }
  // Reached only when no row fits both path and method. If several fit the path, the last one in
  // the table gives the logged name.
  if (methodMismatch != nullptr) {
    endpoint = methodMismatch->endpoint;
    return errorAnswer(405, "method not allowed");
  }
  return errorAnswer(404, "not found");
}

}  // namespace

// Follows the table's order. The views point at string literals, so they stay valid for the whole
// run.
const std::vector<std::string_view>& endpointNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    for (const Route& r : routes()) {
      list.push_back(r.endpoint);
    }
    return list;
  }();
  return names;
}

HttpHandler makeBridgeHandler(Host& host, const SimOptions& options, const Logger* requestLog) {
  // Held by shared_ptr so that copies of the handler draw from one sequence. The plans and the
  // seed are copied in, so options need not outlive the handler, unlike host.
  auto dice =
      std::make_shared<ErrorDice>(options.bridgeErrors, options.bridgeErrorsActing, options.seed);
  return [&host, dice, requestLog](const HttpRequest& request, HttpResponse& response) {
    // Stays "-" in the log when the path fits no row.
    std::string endpoint = "-";
    const Answer answer = route(host, *dice, request, endpoint);
    response.status = answer.status;
    response.headers.set("Content-Type", "application/json");
    response.body = answer.body;
    if (requestLog != nullptr) {
      requestLog->info("request", {{"method", request.method},
                                   {"target", request.target},
                                   {"user", request.headers.get(kUserHeader)},
                                   {"status", answer.status},
                                   {"endpoint", endpoint}});
    }
  };
}

}  // namespace nbx::sim
