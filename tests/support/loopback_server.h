// An HttpServer on 127.0.0.1 with a free port, serving on its own thread
// until the end of the scope.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/http_server.h"

namespace nbx::testing {

class LoopbackServer {
 public:
  // `options` without its address: the server listens on a free loopback port.
  explicit LoopbackServer(HttpHandler handler, HttpServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    auto listening = HttpServer::listen(options, std::move(handler));
    if (!listening) {
      ADD_FAILURE() << "listen: " << listening.error().text;
      return;
    }
    server_ = std::move(*listening);
    thread_ = std::thread(
        [this] { server_->serve().ignoreError(); });  // a failed accept shows as failing requests
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    if (server_) {
      server_->shutdown();
      thread_.join();
    }
  }

  HttpServer& server() { return *server_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

}  // namespace nbx::testing
