#include "base/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/scope_exit.h"
#include "support/loopback_server.h"
#include "support/raw_exchange.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using testing::exchangeRaw;
using testing::LoopbackServer;
using testing::RawConnection;

TEST(HttpServerTest, BlockedHandlerDoesNotDelayOtherRequests) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LoopbackServer server([&entered, released](const HttpRequest& request, HttpResponse& response) {
    if (request.path == "/block") {
      entered.set_value();
      // Held until the other request has been answered; a server that serves
      // one request at a time never gets there and the wait runs out.
      response.status = released.wait_for(30s) == std::future_status::ready ? 200 : 500;
    }
  });
  auto blocked = std::async(std::launch::async, [&] {
    return HttpClient(60s).send(Context::background(), {.url = server.url("/block")});
  });
  entered.get_future().wait();
  const Result<HttpClientResponse> other =
      HttpClient(10s).send(Context::background(), {.url = server.url("/health")});
  release.set_value();
  ASSERT_TRUE(other.has_value()) << other.error().text;
  EXPECT_EQ(other->status, 200);
  const Result<HttpClientResponse> first = blocked.get();
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->status, 200);
}

TEST(HttpServerTest, ShutdownClosesConnectionsInFlightAndServeReturns) {
  std::promise<void> entered;
  auto listening =
      HttpServer::listen({.host = "127.0.0.1"}, [&](const HttpRequest&, HttpResponse&) {
        entered.set_value();
        std::this_thread::sleep_for(2s);
      });
  ASSERT_TRUE(listening.has_value());
  HttpServer& server = **listening;
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto request = std::async(std::launch::async, [&] {
    return HttpClient(60s).send(Context::background(), {.url = url});
  });
  entered.get_future().wait();
  server.shutdown();
  const Result<void> served = serving.get();
  EXPECT_TRUE(served.has_value());
  // The answer in flight is lost: the client sees the connection end.
  EXPECT_FALSE(request.get().has_value());
  server.shutdown();  // idempotent
}

TEST(HttpServerTest, BodyBeyondTheLimitReachesTheHandlerCut) {
  LoopbackServer server(
      [](const HttpRequest& request, HttpResponse& response) {
        response.body = request.bodyCut ? "cut:" + request.body : "whole:" + request.body;
      },
      {.bodyLimit = 8});
  const HttpClient client(5s);
  const auto post = [&](std::string body) {
    return client.send(Context::background(),
                       {.method = "POST", .url = server.url("/"), .body = std::move(body)});
  };
  const Result<HttpClientResponse> small = post("12345678");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, "whole:12345678");
  const Result<HttpClientResponse> large = post("123456789");
  ASSERT_TRUE(large.has_value()) << large.error().text;
  EXPECT_EQ(large->body, "cut:");
}

TEST(HttpServerTest, DecodesPathAndQuery) {
  LoopbackServer server([](const HttpRequest& request, HttpResponse& response) {
    response.body = request.path + "|" + request.rawQuery + "|" + request.queryValue("q");
  });
  const Result<HttpClientResponse> r =
      HttpClient(5s).send(Context::background(), {.url = server.url("/a%20b/c%2Fd?q=x+y%21&q=2")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "/a b/c/d|q=x+y%21&q=2|x y!");
  const Result<HttpClientResponse> bad =
      HttpClient(5s).send(Context::background(), {.url = server.url("/a%zz")});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 400);
}

TEST(HttpServerTest, OversizedHeadIsRefusedWith431AndTheProcessLivesOn) {
  LoopbackServer server([](const HttpRequest&, HttpResponse& response) { response.body = "ok"; });
  const std::uint16_t port = server.server().port();
  const std::pair<std::string, std::string> cases[] = {
      {"field of 65534 bytes",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65'534, 'a') + "\r\n\r\n"},
      {"field of 1 MiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n"},
      {"many small fields", "GET / HTTP/1.1\r\nHost: x\r\n" +
                                [] {
                                  std::string fields;
                                  for (int i = 0; i < 5'000; ++i) {
                                    fields += "X-F" + std::to_string(i) + ": value\r\n";
                                  }
                                  return fields;
                                }() +
                                "\r\n"},
      {"trailer of 1 MiB",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nhi\r\n0\r\nX-Big: " +
           std::string(1 << 20, 'a') + "\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    const std::string answer = exchangeRaw(port, request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 40);
  }
  // The process and its other connections live on.
  const Result<HttpClientResponse> after =
      HttpClient(5s).send(Context::background(), {.url = server.url("/")});
  ASSERT_TRUE(after.has_value()) << after.error().text;
  EXPECT_EQ(after->body, "ok");
}

TEST(HttpServerTest, UnframableRequestsAreRefusedAndTheirConnectionClosed) {
  LoopbackServer server([](const HttpRequest&, HttpResponse& response) { response.body = "ok"; });
  const std::uint16_t port = server.server().port();
  const std::string smuggled = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"unknown transfer coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"coding after chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled},
      {"no Host", "GET / HTTP/1.1\r\n\r\n"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    const std::string answer = exchangeRaw(port, request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 40);
    // One answer, then the close: nothing after the head was served.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
  // HTTP/1.0 needs no Host; a chunked body is read as such.
  EXPECT_TRUE(exchangeRaw(port, "GET / HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(exchangeRaw(port,
                          "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\n2\r\nhi\r\n0\r\n\r\n")
                  .starts_with("HTTP/1.1 200"));
}

// Holds handlers until it opens. A handler also goes on when the server
// shuts down, so a failed check never leaves the server waiting for it.
class Gate {
 public:
  void pass(const HttpRequest& request) {
    ++waiting_;
    while (!opened_ && !request.context.done()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  void open() { opened_ = true; }
  // Whether `count` handlers reached the gate within 10 s.
  bool reached(int count) const {
    for (int i = 0; i < 10'000 && waiting_ < count; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return waiting_ >= count;
  }

 private:
  std::atomic<bool> opened_ = false;
  std::atomic<int> waiting_ = 0;
};

// Moves the clock a second at a time until the server closes `connection`,
// feeding it `trickle` at each step; how far the clock moved, or `limit`
// when the connection stayed open.
Clock::Duration advanceUntilClosed(ManualClock& clock, RawConnection& connection,
                                   Clock::Duration limit, std::string_view trickle = {}) {
  Clock::Duration moved{};
  while (!connection.closedWithin(50ms) && moved < limit) {
    connection.send(trickle);
    clock.advance(1s);
    moved += 1s;
  }
  return moved;
}

TEST(HttpServerTest, IdleAndSlowConnectionsAreClosedAfterTheirTimeOut) {
  ManualClock clock;
  // The write time-out is out of reach: a server thread that has written
  // its answer but not yet turned idle when the clock moves must not be
  // closed for it.
  const HttpServerOptions options{
      .idleTimeout = 20s, .readTimeout = 10s, .writeTimeout = 1h, .clock = &clock};
  LoopbackServer server([](const HttpRequest&, HttpResponse& response) { response.body = "ok"; },
                        options);
  const std::uint16_t port = server.server().port();
  struct Case {
    std::string name;
    std::string opening;  // sent first
    std::string trickle;  // sent at every second of clock time
    Clock::Duration timeout;
  };
  const Case cases[] = {
      {"a new connection that sends nothing", "", "", options.idleTimeout},
      {"a keep-alive connection after its answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "",
       options.idleTimeout},
      {"a head that trickles in", "GET / HTTP/1.1\r\nHost: x\r\n", "X-A: b\r\n",
       options.readTimeout},
      {"a body that trickles in", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       "a", options.readTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port);
    connection.send(c.opening);
    EXPECT_FALSE(connection.closedWithin(100ms));
    // Until its time-out the connection stays. A server that sets the
    // deadline only after the clock has moved closes later, never sooner,
    // so the last step allows for one more time-out.
    clock.advance(c.timeout - 1s);
    EXPECT_FALSE(connection.closedWithin(50ms));
    const Clock::Duration more = advanceUntilClosed(clock, connection, c.timeout + 5s, c.trickle);
    EXPECT_LT(more, c.timeout + 5s) << "still open after its time-out";
    EXPECT_FALSE(connection.received.contains("HTTP/1.1 4")) << connection.received;
  }
}

TEST(HttpServerTest, AHandlerMayRunLongerThanEveryTimeOut) {
  ManualClock clock;
  Gate gate;
  LoopbackServer server(
      [&](const HttpRequest& request, HttpResponse& response) {
        gate.pass(request);
        response.body = "done";
      },
      {.idleTimeout = 2s, .readTimeout = 2s, .writeTimeout = 2s, .clock = &clock});
  RawConnection connection(server.server().port());
  connection.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.reached(1));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clock.waitForWaiters(1)) << "the watchdog waits on the clock";
    clock.advance(5s);
  }
  EXPECT_FALSE(connection.closedWithin(100ms));
  gate.open();
  EXPECT_TRUE(connection.receivedEnding("done")) << connection.received;
  EXPECT_TRUE(connection.received.starts_with("HTTP/1.1 200")) << connection.received;
}

TEST(HttpServerTest, AStreamedAnswerGoesOutAsWrittenUntilItsPeerStopsTakingIt) {
  ManualClock clock;
  std::atomic<bool> more = false;
  // A failed check below must not leave the stream spinning for the server's end.
  const ScopeExit release([&] { more = true; });
  std::promise<bool> lastWrite;
  LoopbackServer server(
      [&](const HttpRequest& request, HttpResponse& response) {
        response.headers.set("Content-Type", "text/event-stream");
        if (request.path == "/pieces") {
          response.stream = [&](ResponseStream& out) {
            out.write("one\n");
            while (!more) {
              std::this_thread::sleep_for(1ms);
            }
            out.write("two\n");
          };
        } else {
          // Writes until the peer, which reads nothing, lets a write wait too long.
          response.stream = [&](ResponseStream& out) {
            const std::string piece(64 << 10, 'x');
            while (out.write(piece)) {
            }
            lastWrite.set_value(out.write("after"));
          };
        }
      },
      {.idleTimeout = 1h, .readTimeout = 1h, .writeTimeout = 5s, .clock = &clock});

  RawConnection pieces(server.server().port());
  pieces.send("GET /pieces HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(pieces.receivedEnding("one\n")) << pieces.received;
  EXPECT_TRUE(pieces.received.starts_with("HTTP/1.1 200")) << pieces.received;
  EXPECT_TRUE(pieces.received.contains("Connection: close")) << pieces.received;
  EXPECT_FALSE(pieces.received.contains("Content-Length")) << pieces.received;
  // The time between writes is the stream's own.
  clock.advance(1min);
  EXPECT_FALSE(pieces.closedWithin(50ms));
  more = true;
  EXPECT_TRUE(pieces.receivedEnding("two\n")) << pieces.received;
  EXPECT_TRUE(pieces.closedWithin(5000ms));

  RawConnection stuck(server.server().port());
  stuck.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  std::future<bool> ended = lastWrite.get_future();
  Clock::Duration moved{};
  while (ended.wait_for(50ms) != std::future_status::ready && moved < 1min) {
    clock.advance(1s);
    moved += 1s;
  }
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready) << "the stream never ended";
  EXPECT_FALSE(ended.get()) << "a write after the failed one goes nowhere";
  EXPECT_LE(moved, 5s + 2s);
}

TEST(HttpServerTest, AStreamWaitingBetweenWritesEndsWhenItsPeerLeaves) {
  std::promise<std::optional<Error>> leftEnded;
  std::promise<std::optional<Error>> stayedEnded;
  LoopbackServer server([&](const HttpRequest& request, HttpResponse& response) {
    response.stream = [&, path = request.path](ResponseStream& out) {
      out.write(path + "\n");
      // Nothing more to send for an hour: only the peer's leaving, or the
      // server's end, cuts the wait short.
      const Result<void> slept = out.context().sleepFor(1h);
      (path == "/left" ? leftEnded : stayedEnded)
          .set_value(slept ? std::nullopt : std::optional<Error>(slept.error()));
    };
  });
  RawConnection stays(server.server().port());
  stays.send("GET /stays HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(stays.receivedEnding("/stays\n")) << stays.received;
  RawConnection leaves(server.server().port());
  leaves.send("GET /left HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(leaves.receivedEnding("/left\n")) << leaves.received;
  leaves.close();
  std::future<std::optional<Error>> left = leftEnded.get_future();
  ASSERT_EQ(left.wait_for(10s), std::future_status::ready) << "the stream missed its peer leaving";
  const std::optional<Error> reason = left.get();
  ASSERT_TRUE(reason.has_value()) << "the wait ran out instead";
  EXPECT_EQ(reason->kind, ErrorKind::Cancelled);
  // The other peer is still there: its stream goes on until the server ends.
  std::future<std::optional<Error>> stayed = stayedEnded.get_future();
  EXPECT_EQ(stayed.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(stays.closedWithin(0ms));
}

TEST(HttpServerTest, BeyondTheCapTheLongestIdleMakesRoomElseA503) {
  Gate gate;
  LoopbackServer server(
      [&](const HttpRequest& request, HttpResponse& response) {
        gate.pass(request);
        response.body = "ok";
      },
      {.maxConnections = 2});
  const std::uint16_t port = server.server().port();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConnection idle(port);  // never sends a byte
  RawConnection busy(port);
  busy.send(request);
  ASSERT_TRUE(gate.reached(1));
  // At the cap: the idle connection goes to let the new one in.
  RawConnection admitted(port);
  admitted.send(request);
  ASSERT_TRUE(gate.reached(2));
  EXPECT_TRUE(idle.closedWithin(5s));
  EXPECT_EQ(idle.received, "");
  // Both are busy now: the next one is refused, also when it sends a whole
  // request with a long body before reading.
  RawConnection refused(port);
  refused.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" +
               std::string(2 << 20, 'a'));
  EXPECT_TRUE(refused.closedWithin(5s));
  EXPECT_TRUE(refused.received.starts_with("HTTP/1.1 503 Service Unavailable\r\n"))
      << refused.received;
  EXPECT_TRUE(refused.received.ends_with("too many open connections"));
  gate.open();
  EXPECT_TRUE(busy.receivedEnding("ok")) << busy.received;
  EXPECT_TRUE(busy.received.starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace nbx
