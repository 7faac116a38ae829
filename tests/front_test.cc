// The HTTP front over a real loopback connection: headers, preflight, path
// cleaning, the route table, the item router and the identity rules.
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "nbx/build_settings.h"
#include "support/raw_exchange.h"
#include "support/service.h"

namespace nbx {
namespace {

using testing::Call;
using testing::exchangeRaw;
using testing::ScopedEnv;
using testing::TestService;

// The identity header in the form that Call takes among its headers. Cases that leave it out test
// requests without a user.
const std::pair<std::string, std::string> kUser{"X-NB-User-ID", "user-1"};

TEST(FrontTest, RoutesAndAnswers) {
  // An identity set in the environment would stand in for the missing header and turn the 401
  // cases into other answers.
  ScopedEnv noFallbackUser("NIMBREL_USER_ID", std::nullopt);
  struct Case {
    Call call;
    int status;
    std::string body;  // compared exactly; "*" skips the comparison
  };
  // Doubled braces are fmt's escape for literal ones; the single pair takes the package id.
  const std::string health =
      fmt::format(R"({{"ok":true,"package":"{}","protocolVersion":"1.0"}})", build::kAppPackageId) +
      "\n";
  // The order of checks shows in the pairs. PUT on /deployments gives 401 without a user and 405
  // with one, so identity comes first there, while POST on /requirements gives 405 even without a
  // user. Health accepts any of the tried methods but no trailing slash. Under an item, an unknown
  // action gives "deployment endpoint not found", and a known action on an unknown id gives
  // "deployment not found".
  const std::vector<Case> cases = {
      {{"GET", "/api/v1/health"}, 200, health},
      {{"DELETE", "/api/health"}, 200, health},
      {{"GET", "/api/v1/health/"}, 404, ""},
      {{"GET", "/favicon.ico"}, 404, ""},
      {{"POST", "/"}, 200, "*"},
      {{"GET", "/api/v1/devices"}, 401, "{\"error\":\"user identity is required\"}\n"},
      {{"GET", "/api/devices", {kUser}}, 502, "*"},  // no bridge behind this front
      {{"GET", "/api/v1/deployments/requirements", {kUser}},
       400,
       "{\"error\":\"serialNumber is required\"}\n"},
      {{"POST", "/api/v1/deployments/requirements"}, 405, ""},
      {{"GET", "/api/deployments/requirements"},
       401,
       "{\"error\":\"user identity is required\"}\n"},
      {{"PUT", "/api/v1/deployments"}, 401, "{\"error\":\"user identity is required\"}\n"},
      {{"PUT", "/api/v1/deployments", {kUser}}, 405, ""},
      {{"POST", "/api/deployments", {kUser}}, 400, "*"},  // no body
      {{"GET", "/api/v1/deployments/"}, 401, "{\"error\":\"user identity is required\"}\n"},
      {{"GET", "/api/v1/deployments/", {kUser}},
       400,
       "{\"error\":\"deployment id is required\"}\n"},
      // With its slash the check is a deployment id.
      {{"GET", "/api/v1/deployments/requirements/", {kUser}},
       404,
       "{\"error\":\"deployment not found\"}\n"},
      {{"GET", "/api/v1/deployments/events"}, 401, "{\"error\":\"user identity is required\"}\n"},
      {{"POST", "/api/deployments/events", {kUser}}, 405, ""},
      {{"GET", "/api/v1/deployments/events?id=abc", {kUser}},
       404,
       "{\"error\":\"deployment not found\"}\n"},
      {{"GET", "/api/v1/deployments/events?id=%zz", {kUser}},
       400,
       "{\"error\":\"id has a malformed URL escape\"}\n"},
      {{"PUT", "/api/deployments/abc", {kUser}}, 405, ""},
      {{"GET", "/api/deployments/abc", {kUser}}, 404, "{\"error\":\"deployment not found\"}\n"},
      {{"GET", "/api/v1/deployments/abc/cancel", {kUser}}, 405, ""},
      {{"POST", "/api/v1/deployments/abc/cancel/x", {kUser}},
       404,
       "{\"error\":\"deployment endpoint not found\"}\n"},
      {{"POST", "/api/v1/deployments/abc/explode", {kUser}},
       404,
       "{\"error\":\"deployment endpoint not found\"}\n"},
      {{"GET", "/api/v1/deployments/abc/pi-agent-config", {kUser}},
       404,
       "{\"error\":\"deployment not found\"}\n"},
      {{"POST", "/api/deployments/abc/retry/", {kUser}},
       404,
       "{\"error\":\"deployment not found\"}\n"},
  };
  TestService service;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.path);
    const HttpClientResponse r = service.send(c.call);
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    // Bare status answers, such as 404 or 405 without a text, must not announce a content type.
    if (c.body.empty() && c.status != 200) {
      EXPECT_FALSE(r.headers.has("Content-Type"));
    }
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  }
}

TEST(FrontTest, ABodyBeyondOneMiBIsAnswered400WhenTheClientSendsItWholeFirst) {
  TestService service;
  const std::string head = "Host: x\r\nX-NB-User-ID: user-1\r\n";
  // Announces the size up front, so the server can know from the headers that the body is too
  // large. The filler is spaces, and the expected error speaks of the size, not of bad JSON.
  const auto withLength = [&](std::string_view requestLine, std::size_t size) {
    return fmt::format("{}\r\n{}Content-Length: {}\r\n\r\n", requestLine, head, size) +
           std::string(size, ' ');
  };
  // Gives no total size, so the excess can show only while the body is being read.
  const auto chunked = [&](std::string_view requestLine, std::size_t chunks) {
    std::string request =
        fmt::format("{}\r\n{}Transfer-Encoding: chunked\r\n\r\n", requestLine, head);
    for (std::size_t i = 0; i < chunks; ++i) {
      // Chunk sizes are in hex: 10000 is 65536 bytes, so 32 chunks make 2 MiB.
      request += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    }
    // A chunk of size zero followed by an empty line ends the body.
    return request + "0\r\n\r\n";
  };
  // (1 << 20) + 1 is 1048577 bytes, the smallest size over the limit.
  const std::pair<std::string, std::string> cases[] = {
      {"rename, 1 MiB and a byte",
       withLength("PATCH /api/v1/deployments/abc HTTP/1.1", (1 << 20) + 1)},
      {"rename, 8 MiB", withLength("PATCH /api/v1/deployments/abc HTTP/1.1", 8 << 20)},
      {"create, 2 MiB in chunks", chunked("POST /api/v1/deployments HTTP/1.1", 32)},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    // Every try gets its answer, not a reset.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // The request is sent whole before the answer is read. A server that closes with unread
      // input can cause a TCP reset, which may destroy the answer on its way. That depends on
      // timing, hence several tries.
      const std::string answer = exchangeRaw(service.port(), request);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 80);
      EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"error\":\"request body larger than 1 MiB\"}\n"))
          << answer.substr(answer.size() > 200 ? answer.size() - 200 : 0);
    }
  }
}

// Requests answered 5xx reach the process log, with what went wrong; other
// requests only with the access log.
TEST(FrontTest, FailedRequestsReachTheProcessLog) {
  for (const bool accessLog : {false, true}) {
    SCOPED_TRACE(accessLog);
    std::vector<std::string> lines;
    // The log function can run on a service thread while the test reads the lines, so both sides
    // take this lock.
    Mutex mu;
    const Logger log(LogFormat::Logfmt, LogLevel::Info, Clock::system(),
                     [&](std::string_view line) {
                       MutexLock lock(mu);
                       lines.emplace_back(line);
                     });
    // Port 1 on loopback stands for a bridge that cannot be reached, which makes the device
    // listing fail.
    TestService service("http://127.0.0.1:1", Clock::system(),
                        {.logger = log, .accessLog = accessLog});
    EXPECT_EQ(service.send({"GET", "/api/v1/health"}).status, 200);
    EXPECT_EQ(service.send({"GET", "/api/v1/devices", {kUser}}).status, 502);
    MutexLock lock(mu);
    // With the access log there are two lines, not three: the failed request is logged once, as
    // request_failed, and gets no additional request line.
    ASSERT_EQ(lines.size(), accessLog ? 2u : 1u);
    if (accessLog) {
      EXPECT_NE(lines[0].find(" event=request method=GET path=/api/v1/health status=200 "),
                std::string::npos)
          << lines[0];
    }
    // The failing request was sent second, so its line is the last one with either setting.
    const std::string& failed = lines.back();
    EXPECT_NE(failed.find(" level=warn msg=\"request failed\" event=request_failed method=GET "
                          "path=/api/v1/devices status=502 "),
              std::string::npos)
        << failed;
    // The error's text is left open; what matters is that the user and a reason are on the line.
    EXPECT_NE(failed.find(" user=user-1 error="), std::string::npos) << failed;
  }
}

TEST(FrontTest, CatalogAliasesAnswerTheSameDescriptor) {
  TestService service;
  // The two requests differ in path and in method, and neither may change the answer.
  const HttpClientResponse a = service.send({"GET", "/api/catalog"});
  const HttpClientResponse b = service.send({"POST", "/api/v1/descriptor"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.body, b.body);
}

TEST(FrontTest, LandingPageIsServedAtTheRoot) {
  TestService service;
  const HttpClientResponse r = service.send({"GET", "/"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("id=\"continue-install\""), std::string::npos);
  EXPECT_NE(r.body.find(build::kAppPackageId), std::string::npos);
  // The request carries no Origin header, which is answered with the wildcard.
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
}

TEST(FrontTest, CrossOriginHeaders) {
  // The list has stray spaces and a trailing comma. Entries are trimmed, and the empty piece after
  // the comma must not make a blank origin an allowed one.
  ScopedEnv origins("TAVU_NBX_ALLOWED_ORIGINS", " https://ai.box.example , http://localhost:3000,");
  struct Case {
    std::string name;
    std::optional<std::string> origin;
    std::string allowOrigin, credentials, vary;
  };
  // A blank origin counts as none and gets "*" without credentials. An allowed origin is echoed in
  // trimmed form, with Vary telling caches that the answer depends on it. An origin not on the
  // list gets none of the three headers, not even the wildcard.
  const Case cases[] = {
      {"no origin", std::nullopt, "*", "", ""},
      {"blank origin", "   ", "*", "", ""},
      {"allowed, trimmed", "  https://ai.box.example ", "https://ai.box.example", "true", "Origin"},
      {"second allowed", "http://localhost:3000", "http://localhost:3000", "true", "Origin"},
      {"not allowed", "https://evil.example", "", "", ""},
  };
  TestService service;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call{"GET", "/api/v1/health"};
    // A missing header and a blank one are different requests, so the header is added only when
    // the case has a value.
    if (c.origin) {
      call.headers.emplace_back("Origin", *c.origin);
    }
    const HttpClientResponse r = service.send(call);
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Credentials"), c.credentials);
    EXPECT_EQ(r.headers.get("Vary"), c.vary);
    // These two lists do not depend on the origin; even one that is not allowed receives them.
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"),
              "Content-Type, X-NB-User-ID, Last-Event-ID");
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE, OPTIONS");
  }
}

TEST(FrontTest, OptionsAnswers204OnAnyPathWithoutIdentity) {
  TestService service;
  // "/a//b" would be redirected for another method, so OPTIONS has to be answered before paths are
  // cleaned. Browsers do not accept a redirect as the answer to a preflight.
  for (const std::string path : {"/api/v1/deployments/x/cancel", "/nowhere", "/a//b"}) {
    SCOPED_TRACE(path);
    const HttpClientResponse r = service.send({"OPTIONS", path});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
  }
}

TEST(FrontTest, UncleanPathsAreRedirectedBeforeRouting) {
  struct Case {
    std::string path, location;
  };
  // The query is carried over unchanged, a trailing slash survives, and "%20" stays encoded. Going
  // up from the root stays at the root, so "/../.." becomes "/".
  const Case cases[] = {
      {"/api//v1/health", "/api/v1/health"},
      {"/api/v1/./health?x=1&y", "/api/v1/health?x=1&y"},
      {"/api/v1/devices/../health", "/api/v1/health"},
      {"/api/v1/deployments//", "/api/v1/deployments/"},
      {"/../..", "/"},
      {"/a%20b//c", "/a%20b/c"},
  };
  TestService service;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The redirect does not depend on a route being there: "/a%20b//c" is redirected although its
    // clean form leads nowhere.
    const HttpClientResponse r = service.send({"POST", c.path});
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers.get("Location"), c.location);
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  }
}

TEST(FrontTest, BlankIdentityHeaderFallsBackToTheEnvironment) {
  // The path names no deployment. Identity is checked before the id, so 400 means that a user was
  // found and 401 that none was.
  const Call call{"GET", "/api/v1/deployments/", {{"X-NB-User-ID", "   "}}};
  {
    ScopedEnv fallback("NIMBREL_USER_ID", "  env-user ");
    TestService service;
    EXPECT_EQ(service.send(call).status, 400);  // identity found, id missing
  }
  ScopedEnv none("NIMBREL_USER_ID", std::nullopt);
  TestService service;
  EXPECT_EQ(service.send(call).status, 401);
}

TEST(FrontTest, DescriptorReportsAnInvalidOverride) {
  // Only the digest is overridden. The URL keeps its default, which belongs to another digest, and
  // the two no longer agree.
  ScopedEnv digest("TAVU_RUNTIME_IMAGE_SHA256", std::string(64, 'a'));
  TestService service;
  const HttpClientResponse r = service.send({"GET", "/api/v1/descriptor"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"error\":\"runtime image metadata is invalid: runtime image CDN URL does not match "
            "its SHA256\"}\n");
}

}  // namespace
}  // namespace nbx
