// The real Server behind its HTTP front on a loopback port, with its own data
// folder, for service-level tests. Requests go through the project's client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "nbx/server.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace nbx::testing {

struct Call {
  std::string method = "GET";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

class TestService {
 public:
  // Every wait of the server goes through `clock`: a ManualClock holds the
  // background runs at their first wait until the test moves it. The front
  // listens with `options` (its address and port aside).
  explicit TestService(std::string backendURL = "http://127.0.0.1:1",
                       const Clock& clock = Clock::system(), const ProcessLog& log = {},
                       HttpServerOptions options = {}) {
    auto built = NewServer(backendURL, data_.path().string(), clock, {}, log);
    if (!built) {
      ADD_FAILURE() << "NewServer: " << built.error().text;
      return;
    }
    server_ = std::move(*built);
    front_ = std::make_unique<LoopbackServer>(server_->Handler(), std::move(options));
  }

  Server& server() { return *server_; }
  const TempDir& data() const { return data_; }
  std::string url(std::string_view path) const { return front_->url(path); }
  std::uint16_t port() { return front_->server().port(); }

  HttpClientResponse send(const Call& call) {
    const Result<HttpClientResponse> r = client_.send(
        Context::background(),
        {.method = call.method, .url = url(call.path), .headers = call.headers, .body = call.body});
    if (!r) {
      ADD_FAILURE() << call.method << " " << call.path << ": " << r.error().text;
      return {};
    }
    return *r;
  }

 private:
  TempDir data_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<LoopbackServer> front_;
  HttpClient client_{std::chrono::seconds(30)};
};

}  // namespace nbx::testing
