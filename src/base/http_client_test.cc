/*
 * Runs HttpClient against a loopback server whose handlers echo the request, send a fixed
 * 5000-byte body, or hold the answer back. The cases check what reaches the server, how the body
 * limit cuts, and how an exchange ends when it is cancelled, times out, is refused or cannot be
 * made. For failures they compare the error's kind, its transient flag and often its exact text.
 * Cancellation is ordered with promises, not sleeps, while the time-out cases depend on real time.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/loopback_server.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// Answers /slow after `delay`, everything else at once with the path in the body.
HttpHandler slowAndEcho(std::chrono::milliseconds delay) {
  return [delay](const HttpRequest& request, HttpResponse& response) {
    // The delay comes first and then falls through to the echo, so /slow would answer normally if
    // the client waited long enough.
    if (request.path == "/slow") {
      std::this_thread::sleep_for(delay);
    }
    if (request.path == "/teapot") {
      response.status = 503;
      response.body = std::string(5000, 'x');
      return;
    }
    response.body = request.method + " " + request.target + " " +
                    std::string(request.headers.get("X-Test")) + " " + request.body;
  };
}

// The echoed line covers the whole request in one comparison: method, target with its query,
// header and body must each arrive unchanged.
TEST(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  LoopbackServer server(slowAndEcho(0ms));
  const HttpClient client(5s);
  const Result<HttpClientResponse> r =
      client.send(Context::background(), {.method = "POST",
                                          .url = server.url("/x?y=1"),
                                          .headers = {{"X-Test", "yes"}},
                                          .body = R"({"a":1})",
                                          .bodyLimit = std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusLine, "200 OK");
  EXPECT_EQ(r->body, R"(POST /x?y=1 yes {"a":1})");
}

TEST(HttpClientTest, KeepsTheServersReasonPhraseAndCutsTheBodyAtTheLimit) {
  LoopbackServer server(slowAndEcho(0ms));
  const HttpClient client(5s);
  struct Case {
    std::optional<std::size_t> limit;
    std::size_t wantLength;
    bool wantCut;
  };
  // The /teapot body is 5000 bytes: a body of exactly the limit is whole.
  const Case cases[] = {
      {100, 100, true}, {4999, 4999, true}, {5000, 5000, false}, {{}, 5000, false}};
  // A limit of 4999 loses one byte and sets bodyCut, while 5000 loses none and leaves it false, so
  // reaching the limit is not yet a cut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "no limit");
    const Result<HttpClientResponse> r =
        client.send(Context::background(),
                    {.method = "GET", .url = server.url("/teapot"), .bodyLimit = c.limit});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->statusLine, "503 Service Unavailable");
    EXPECT_EQ(r->body, std::string(c.wantLength, 'x'));
    EXPECT_EQ(r->bodyCut, c.wantCut);
  }
}

TEST(HttpClientTest, CancellationAbortsARequestInFlight) {
  // The handler holds its answer until the test has seen the request end, so
  // only the cancellation can end it.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> answered = false;
  LoopbackServer server([&, released](const HttpRequest&, HttpResponse& response) {
    // A promise can be set only once, so this handler is good for a single request.
    entered.set_value();
    // The bound lets the handler return even if the release never comes.
    released.wait_for(30s);
    answered = true;
    response.body = "late";
  });
  // An hour is far beyond the handler's 30s wait, so the client's own time-out cannot be what ends
  // the transfer.
  const HttpClient client(1h);
  auto [ctx, cancel] = Context::background().withCancel();
  std::thread canceller([&entered, cancel = cancel] {
    // Waiting for the handler proves the request has reached the server; an earlier cancel would
    // only test a request that was never sent.
    entered.get_future().wait();
    cancel();
  });
  const Result<HttpClientResponse> r = client.send(ctx, {.url = server.url("/slow")});
  // This has to be read before the release below, after which the handler sets the flag itself.
  EXPECT_FALSE(answered) << "the request ran to its end";
  release.set_value();
  // Join before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isCancelled());
  EXPECT_FALSE(r.error().transient);
  EXPECT_EQ(r.error().text, "Get \"" + server.url("/slow") + "\": context canceled");
}

TEST(HttpClientTest, TimeOutsReportDeadlineErrors) {
  // The 2s delay leaves a wide margin over both 100ms limits below.
  LoopbackServer server(slowAndEcho(2s));
  const Result<HttpClientResponse> byClient =
      HttpClient(100ms).send(Context::background(), {.url = server.url("/slow")});
  ASSERT_FALSE(byClient.has_value());
  EXPECT_TRUE(byClient.error().isDeadlineExceeded());
  EXPECT_TRUE(byClient.error().transient);  // the next exchange may be quicker
  EXPECT_EQ(byClient.error().text,
            "Get \"" + server.url("/slow") + "\": client time-out of 100ms exceeded");

  // Now the limits swap roles: min(1h, 100ms) is the context's time, so the error names the
  // context and is not transient.
  auto [ctx, cancel] = Context::background().withTimeout(100ms);
  const Result<HttpClientResponse> byToken = HttpClient(1h).send(ctx, {.url = server.url("/slow")});
  ASSERT_FALSE(byToken.has_value());
  EXPECT_TRUE(byToken.error().isDeadlineExceeded());
  EXPECT_FALSE(byToken.error().transient);  // the caller's time is up
  EXPECT_EQ(byToken.error().text, "Get \"" + server.url("/slow") + "\": context deadline exceeded");
}

TEST(HttpClientTest, AlreadyCancelledTokenSendsNothingAndRefusedConnectionsAreErrors) {
  std::atomic<int> requests = 0;
  LoopbackServer server([&](const HttpRequest&, HttpResponse&) { ++requests; });
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancelling before send() means the request count must stay at 0.
  cancel();
  const Result<HttpClientResponse> r = HttpClient(5s).send(ctx, {.url = server.url("/")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isCancelled());
  EXPECT_EQ(requests, 0);

  // Relies on nothing listening on port 1 of the loopback address, so the connection is refused at
  // once.
  const Result<HttpClientResponse> refused = HttpClient(5s).send(
      Context::background(), {.method = "DELETE", .url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Other);
  EXPECT_TRUE(refused.error().transient);

  // A request that cannot be made fails the same way every time.
  const Result<HttpClientResponse> unsupported =
      HttpClient(5s).send(Context::background(), {.url = "ftp://127.0.0.1:1/x"});
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_FALSE(unsupported.error().transient) << unsupported.error().text;
  // The method is sent as DELETE but appears in the error text as "Delete".
  EXPECT_TRUE(refused.error().text.starts_with("Delete \"http://127.0.0.1:1/x\": "))
      << refused.error().text;
}

}  // namespace
}  // namespace nbx
