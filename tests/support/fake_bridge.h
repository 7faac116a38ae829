// An in-process stand-in for the host app's bridge: a real HTTP server on
// 127.0.0.1 that answers every bridge endpoint with a sensible default, lets
// a test script the answers of any endpoint, and records every request.
//
// Thread rule: all members are safe from any thread; answers are served on
// the server's connection threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http_server.h"
#include "base/mutex.h"
#include "support/loopback_server.h"

namespace nbx::testing {

class FakeBridge {
 public:
  // One scripted answer.
  struct Answer {
    int status = 200;
    std::string body;
    std::string reason;  // empty: the standard phrase
    std::chrono::milliseconds delay{0};
    bool hang = false;  // hold the request until the bridge is destroyed or released
    bool drop = false;  // close the connection without answering
  };

  // A request as it arrived.
  struct Received {
    std::string method;
    std::string path;  // raw, as sent (still percent-encoded), without the query
    std::string query;
    HttpHeaders headers;
    std::string body;
  };

  FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;
  // Releases hanging requests and stops the server.
  ~FakeBridge();

  // The base URL to give the service (the bridge paths follow it).
  std::string url() const { return server_->url(); }

  // Routes are "METHOD /path" below "/model-host/v1", with "{x}" standing for
  // one path segment: "GET /devices/{sn}/process/status".
  // Every later call of `route` gets `answer`.
  void answer(const std::string& route, Answer answer);
  // Later calls get the answers in order; the last one repeats.
  void answerSequence(const std::string& route, std::vector<Answer> answers);
  // Ends the requests hanging now with `status` (503: the host is busy, a
  // transient failure a run asks again after). A hanging request that
  // arrives later waits for the next release.
  void releaseHangs(int status = 503);

  std::vector<Received> received() const;
  std::vector<Received> receivedFor(const std::string& route) const;
  // Waits until `route` has had at least `count` requests.
  ::testing::AssertionResult waitForRequests(const std::string& route, std::size_t count,
                                             std::chrono::milliseconds limit);

 private:
  struct Script {
    std::vector<Answer> answers;
    std::size_t next = 0;
  };

  void handle(const HttpRequest& request, HttpResponse& response);
  // The route whose pattern matches, or "" when none does.
  std::string routeOf(const std::string& method, const std::string& rawPath) const;

  // Guards the scripts, the log and the releases; handlers take it
  // from the server's connection threads, tests from theirs.
  mutable Mutex mu_;
  CondVar changed_;                                                    // the log grew or hangs end
  std::map<std::string, Script> scripts_ GUARDED_BY(mu_);              // route → answers
  std::vector<std::pair<std::string, Received>> log_ GUARDED_BY(mu_);  // route, request
  std::uint64_t releases_ GUARDED_BY(mu_) = 0;  // a hang ends when this moves past its arrival
  bool closing_ GUARDED_BY(mu_) = false;       // every hang ends: the server stops
  int releaseStatus_ GUARDED_BY(mu_) = 503;
  std::unique_ptr<LoopbackServer> server_;  // last: stops before the state above goes
};

// The routes of the bridge endpoints, as `answer` and `receivedFor` take them.
namespace routes {
inline const std::string kDevicesRoute = "GET /devices";
inline const std::string kProcessStatusRoute = "GET /devices/{sn}/process/status";
inline const std::string kCapabilitiesRoute = "GET /capabilities";
inline const std::string kImageStatusRoute = "POST /devices/{sn}/images/status";
inline const std::string kPrepareRoute = "POST /artifacts/prepare";
inline const std::string kPrepareJobRoute = "GET /artifacts/prepare/{job}";
inline const std::string kLoadJobRoute = "GET /devices/{sn}/images/load/{job}";
inline const std::string kDeployRoute = "POST /devices/{sn}/services/deploy";
inline const std::string kProgressRoute = "GET /devices/{sn}/services/progress";
inline const std::string kHealthRoute = "POST /devices/{sn}/services/health";
inline const std::string kStopRoute = "POST /devices/{sn}/process/stop";
inline const std::string kRemoveRoute = "DELETE /devices/{sn}/services/{svc}";
inline const std::string kCleanupRoute = "POST /devices/{sn}/images/cleanup";
}  // namespace routes

// The default pod of the fake bridge.
inline constexpr std::string_view kFakeSerial = "R5K-0001";

}  // namespace nbx::testing
