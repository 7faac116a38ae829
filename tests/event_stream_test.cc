// The event stream over real loopback connections: what the streams of
// clients that left leave behind.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_exchange.h"
#include "support/service.h"

namespace nbx {
namespace {

using testing::exchangeRaw;
using testing::RawConnection;
using testing::TestService;

constexpr std::string_view kHealth =
    "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(EventStreamTest, ClientsThatLeaveFreeTheirConnectionsAtOnce) {
  // The service's clock never moves: no keep-alive ever goes out, so only
  // the watch of each stream's socket can find its client gone.
  ManualClock clock;
  TestService service("http://127.0.0.1:1", clock, {}, {.maxConnections = 16});
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 16; ++i) {
    auto& client = clients.emplace_back(std::make_unique<RawConnection>(service.port()));
    client->send(
        "GET /api/v1/deployments/events HTTP/1.1\r\nHost: x\r\nX-NB-User-ID: user-1\r\n\r\n");
    // The snapshot of a user without records.
    ASSERT_TRUE(client->receivedEnding("data: []\n\n")) << client->received;
  }
  EXPECT_TRUE(exchangeRaw(service.port(), kHealth).starts_with("HTTP/1.1 503"))
      << "the streams hold every connection";
  for (auto& client : clients) {
    client->close();
  }
  // Each stream ends on its own thread as its client goes; the bound only
  // turns a stream that never notices into a failure.
  std::string answer;
  for (int attempt = 0; attempt < 1000 && !answer.starts_with("HTTP/1.1 200"); ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    answer = exchangeRaw(service.port(), kHealth);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

}  // namespace
}  // namespace nbx
