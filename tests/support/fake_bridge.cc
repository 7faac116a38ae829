/*
 * Answers each HTTP request by turning its method and path into a route key, which the scripts,
 * the default bodies and the log all share. The handler logs the request and picks its answer
 * under one lock, then delays or hangs with that lock free or given up in the wait, so tests can
 * go on scripting and reading the log. A single condition variable signals log growth, releases
 * and closing, and each waiter checks its own condition again.
 */
#include "support/fake_bridge.h"

#include <thread>

#include "base/json.h"

namespace nbx::testing {

namespace {

constexpr std::string_view kPrefix = "/model-host/v1";

// A leading slash yields an empty first part: "/devices/x" gives "", "devices", "x". Patterns are
// split the same way, so the empty parts line up, and a trailing slash adds a part that makes the
// counts differ.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    // On the last part `slash` is npos, and substr cuts the oversized length at the end of the
    // path.
    parts.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return parts;
}

// Answers a bridge gives when a test has not scripted the endpoint.
const std::map<std::string, std::string>& defaultBodies() {
  // The keys are also the table that routeOf matches against, so a script for a route without an
  // entry here is never reached.
  static const std::map<std::string, std::string> bodies = {
      {"GET /devices",
       R"([{"serialNumber":"R5K-0001","name":"客厅算力舱","model":"R5000","ip":"127.0.0.1",)"
       R"("agentPort":40795,"online":true}])"},
      {"GET /devices/{sn}/process/status", R"({"ollamaPs":[],"services":{}})"},
      {"GET /devices/{sn}/resources",
       R"({"memoryTotalBytes":137438953472,"memoryUsedBytes":8589934592,)"
       R"("memoryAvailableBytes":128849018880,"vramTotalBytes":0,"vramUsedBytes":0,)"
       R"("vramAvailableBytes":0,"capturedAt":1765800000})"},
      {"GET /devices/{sn}/services/{svc}/resources",
       R"({"diskUsageBytes":137000000000,"reclaimableBytes":137000000000,"estimated":false})"},
      {"GET /capabilities",
       R"({"protocolVersion":"1.0","artifactDownloader":"aria2",)"
       R"("capabilities":{"artifactDownload":true,"selectiveProcessStop":true}})"},
      {"POST /devices/{sn}/images/status", R"({"image":"","ready":false})"},
      {"POST /artifacts/prepare", R"({"jobId":"job-1","status":"queued","root":"","progress":0})"},
      {"GET /artifacts/prepare/{job}",
       R"({"jobId":"job-1","status":"succeeded","root":"","progress":100})"},
      {"POST /artifacts/prepare/{job}/cancel",
       R"({"jobId":"job-1","status":"canceled","root":"","progress":0})"},
      {"POST /devices/{sn}/images/load", R"({"jobId":"load-1","status":"queued","loaded":false,)"
                                         R"("reused":false,"progress":0})"},
      {"GET /devices/{sn}/images/load/{job}",
       R"({"jobId":"load-1","status":"succeeded","loaded":true,"reused":false,"progress":100})"},
      {"POST /devices/{sn}/images/load/{job}/cancel",
       R"({"jobId":"load-1","status":"canceled","loaded":false,"reused":false,"progress":0})"},
      {"POST /devices/{sn}/images/cleanup",
       R"({"tempArchiveRemoved":true,"imagesDeleted":1,"spaceReclaimed":1073741824})"},
      {"POST /devices/{sn}/services/deploy", "{}"},
      {"GET /devices/{sn}/services/progress",
       R"({"serviceId":"tavu52-brisk-origin","stage":"completed","status":"complete",)"
       R"("progress":100})"},
      {"POST /devices/{sn}/services/health",
       R"({"healthy":true,"statusCode":200,)"
       R"("body":"{\"object\":\"list\",\"data\":[{\"id\":\"tavu-5.2-brisk\"}]}"})"},
      {"POST /devices/{sn}/process/stop", "{}"},
      {"DELETE /devices/{sn}/services/{svc}", "{}"},
  };
  return bodies;
}

}  // namespace

// The handler captures `this` and may run as soon as the server exists, which is why server_ is
// the last member to be built.
FakeBridge::FakeBridge()
    : server_(std::make_unique<LoopbackServer>(
          [this](const HttpRequest& request, HttpResponse& response) {
            handle(request, response);
          })) {}

FakeBridge::~FakeBridge() {
  {
    // Set under the lock, so a handler about to wait either sees closing_ or gets the wake-up
    // below.
    MutexLock lock(mu_);
    closing_ = true;
  }
  changed_.notifyAll();
  // Handlers use the mutex, the log and the scripts, so the server goes while those still exist.
  server_.reset();
}

void FakeBridge::answer(const std::string& route, Answer answer) {
  answerSequence(route, {std::move(answer)});
}

void FakeBridge::answerSequence(const std::string& route, std::vector<Answer> answers) {
  MutexLock lock(mu_);
  // Replaces an earlier script whole and starts again at its first answer.
  scripts_[route] = Script{std::move(answers), 0};
}

void FakeBridge::releaseHangs(int status) {
  MutexLock lock(mu_);
  // A count rather than a flag: it ends the hangs that arrived before it and needs no reset for
  // later ones.
  ++releases_;
  releaseStatus_ = status;
  changed_.notifyAll();
}

std::string FakeBridge::routeOf(const std::string& method, const std::string& rawPath) const {
  if (!std::string_view(rawPath).starts_with(kPrefix)) {
    return {};
  }
  // With the prefix off, "/model-host/v1/devices/R5K-0001/resources" splits into "", "devices",
  // "R5K-0001", "resources" and matches "/devices/{sn}/resources".
  const std::vector<std::string> got = segments(rawPath.substr(kPrefix.size()));
  for (const auto& [route, body] : defaultBodies()) {
    const std::size_t space = route.find(' ');
    if (route.substr(0, space) != method) {
      continue;
    }
    const std::vector<std::string> want = segments(route.substr(space + 1));
    if (want.size() != got.size()) {
      continue;
    }
    bool matches = true;
    for (std::size_t i = 0; i < want.size() && matches; ++i) {
      matches = want[i].starts_with('{') || want[i] == got[i];
    }
    if (matches) {
      return route;
    }
  }
  return {};
}

void FakeBridge::handle(const HttpRequest& request, HttpResponse& response) {
  const std::string rawPath = request.target.substr(0, request.target.find('?'));
  const std::string route = routeOf(request.method, rawPath);
  Answer answer;
  std::uint64_t arrival = 0;
  {
    MutexLock lock(mu_);
    // Taken in the same locked step as the log entry: once a test sees the request in the log,
    // releaseHangs ends its hang, even if the handler is still in its delay.
    arrival = releases_;
    log_.emplace_back(
        route, Received{request.method, rawPath, request.rawQuery, request.headers, request.body});
    changed_.notifyAll();
    const auto script = scripts_.find(route);
    // Unknown paths are logged too, under the empty route, and get 404 whatever is scripted.
    if (route.empty()) {
      answer = {.status = 404, .body = R"({"detail":"no such bridge endpoint"})"};
    } else if (script != scripts_.end() && !script->second.answers.empty()) {
      Script& s = script->second;
      // With two answers, `next` values 0, 1, 2 pick the indexes 0, 1, 1.
      answer = s.answers[std::min(s.next, s.answers.size() - 1)];
      ++s.next;
    } else {
      answer.body = defaultBodies().at(route);
    }
  }
  if (answer.delay.count() > 0) {
    // Sleeps without the lock, in real time; neither a release nor closing cuts it short.
    std::this_thread::sleep_for(answer.delay);
  }
  if (answer.hang) {
    MutexLock lock(mu_);
    changed_.wait(mu_, [&]() REQUIRES(mu_) { return releases_ != arrival || closing_; });
    // Replaces the whole scripted answer, so its body, reason and drop flag do not apply after a
    // hang.
    answer = {.status = releaseStatus_};
  }
  response.status = answer.status;
  response.reason = answer.reason;
  response.body = answer.body;
  response.dropConnection = answer.drop;
  response.headers.set("Content-Type", "application/json");
}

std::vector<FakeBridge::Received> FakeBridge::received() const {
  MutexLock lock(mu_);
  std::vector<Received> all;
  for (const auto& [route, request] : log_) {
    all.push_back(request);
  }
  return all;
}

// The match is on the route pattern, not the path sent; an empty route returns the requests that
// matched no endpoint.
std::vector<FakeBridge::Received> FakeBridge::receivedFor(const std::string& route) const {
  MutexLock lock(mu_);
  std::vector<Received> matching;
  for (const auto& [r, request] : log_) {
    if (r == route) {
      matching.push_back(request);
    }
  }
  return matching;
}

::testing::AssertionResult FakeBridge::waitForRequests(const std::string& route, std::size_t count,
                                                       std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  const auto enough = [&]() REQUIRES(mu_) {
    // Counts from the start of the log, so requests that came before the call count as well.
    std::size_t seen = 0;
    for (const auto& entry : log_) {
      seen += entry.first == route ? 1 : 0;
    }
    return seen >= count;
  };
  if (changed_.waitUntil(mu_, std::chrono::steady_clock::now() + limit, enough)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "fewer than " << count << " requests to " << route << " within " << limit.count()
         << " ms (" << log_.size() << " requests in all)";
}

}  // namespace nbx::testing
