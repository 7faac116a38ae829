// Every bridge call against the fake bridge: what is sent, what success
// returns and what each failing answer becomes.
#include "nbx/bridge/host_bridge.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_bridge.h"

namespace nbx {
namespace {

using testing::FakeBridge;
using namespace std::chrono_literals;

// Runs HostBridge calls against an in-process fake server and checks both directions of the
// exchange. A table built by rows() pairs each call with the request it must send and one failing
// answer, and three tests walk it: one on the default answer, one on the row's own failure, one on
// a shared list of statuses. Since the calls return different types, failureOf reduces each result
// to an optional error so one loop can run them. The later tests script answers by hand for what a
// row can't express: salvaged values, capability rules, body limits, deadlines and headers. An
// answer must be set on the fake before the call that should receive it.
const Context kNoDeadline = Context::background();

// A call reduced to its error (nullopt on success).
using Call = std::function<std::optional<Error>(const HostBridge&)>;

// Drops the value and keeps only whether the call failed and why, so calls with different value
// types fit the one Call signature.
template <class T>
std::optional<Error> failureOf(const Result<T>& r) {
  // The explicit optional gives both branches of the conditional a common type; a bare r.error()
  // beside nullopt would not compile.
  return r ? std::nullopt : std::optional<Error>(r.error());
}
// A Salvaged result carries its error beside whatever value could be read, so the error member
// alone decides. A partly filled value still counts as a failure here.
template <class T>
std::optional<Error> failureOf(const Salvaged<T>& r) {
  return r.error;
}
// The error text of a call ("" on success).
template <class T>
std::string errorOf(const T& r) {
  // Only the text survives, which lets a failed comparison print the message itself. Tests that
  // need the kind of an error use failureOf or the result directly.
  return failureOf(r).value_or(Error{}).text;
}

// One bridge call with its expected request and one scripted failure. Rows may share a route: both
// capability checks read GET /capabilities but word their errors differently.
struct Row {
  // The pattern with its {sn}, {svc} and {job} placeholders left in, used as the key for
  // fake.answer. The concrete, escaped form is in path.
  std::string route;
  std::string method, path;  // as sent, below /model-host/v1
  std::string body;          // request body sent
  // Must pass "u" as the user, because the request test expects that identity header on each row.
  Call call;
  // Not necessarily an error status: the service removal row uses 202, which that call reports as
  // a failure, while the artifact preparation call accepts 202 as success.
  FakeBridge::Answer failure;
  // Compared whole, not as a prefix. Whether the answer's body shows up depends on the call: the
  // process status row drops "boom", while the Aria2 row appends " busy \n" trimmed to "busy".
  std::string failureText;
};

// Builds a fresh table for each test. The lambdas capture sn by copy because they outlive this
// function's locals; a reference would dangle once the vector is returned.
std::vector<Row> rows() {
  const std::string sn = "R5K/0001 x";  // one segment even with "/" and a blank
  // The path form of sn: "/" becomes %2F and the blank %20. An unescaped slash would split the
  // serial number into two segments and miss the route.
  const std::string esn = "R5K%2F0001%20x";
  return {
      {"GET /devices",
       "GET",
       "/devices",
       "",
       [](const HostBridge& b) { return failureOf(b.fetchHostDevices(kNoDeadline, "u")); },
       {.status = 503},
       "device host returned 503 Service Unavailable"},
      {"GET /devices/{sn}/process/status",
       "GET",
       "/devices/" + esn + "/process/status",
       "",
       [sn](const HostBridge& b) { return failureOf(b.fetchProcessStatus(kNoDeadline, sn, "u")); },
       {.status = 500, .body = "boom"},
       "process status host returned 500 Internal Server Error"},
      {"GET /devices/{sn}/resources",
       "GET",
       "/devices/" + esn + "/resources",
       "",
       [sn](const HostBridge& b) {
         return failureOf(b.fetchDeviceResources(kNoDeadline, sn, "u"));
       },
       {.status = 404},
       "resource snapshot host returned 404 Not Found"},
      {"GET /devices/{sn}/services/{svc}/resources",
       "GET",
       "/devices/" + esn + "/services/tavu52-brisk-origin/resources",
       "",
       [sn](const HostBridge& b) {
         // The scripted reason differs from the standard phrase for 502, which shows that the
         // error quotes the reason the host sent instead of looking one up by status.
         return failureOf(b.fetchServiceResources(kNoDeadline, sn, "u"));
       },
       {.status = 502, .reason = "Bad Gateway Indeed"},
       "service resources host returned 502 Bad Gateway Indeed"},
      {"GET /capabilities",
       "GET",
       "/capabilities",
       "",
       [](const HostBridge& b) { return failureOf(b.requireAria2Downloader(kNoDeadline, "u")); },
       {.status = 503, .body = " busy \n"},
       "host capabilities returned 503 Service Unavailable: busy"},
      {"GET /capabilities",
       "GET",
       "/capabilities",
       "",
       [](const HostBridge& b) {
         // Same status as the Aria2 row above, but this call leaves the body "busy" out of its
         // text.
         return failureOf(b.requireSelectiveProcessStop(kNoDeadline, "u"));
       },
       {.status = 503, .body = "busy"},
       "主项目能力接口返回 503 Service Unavailable"},
      {"POST /artifacts/prepare",
       "POST",
       "/artifacts/prepare",
       R"({"namespace":"ns","storagePath":"AI 模型/R5000 Tavu 5.2 Brisk","artifacts":{},"verifySha256":true})",
       [](const HostBridge& b) {
         return failureOf(b.requestArtifactPreparation(
             kNoDeadline, {"ns", "AI 模型/R5000 Tavu 5.2 Brisk", {}, true}, "u"));
       },
       {.status = 507,
        .body = R"({"jobId":"j","status":"failed","error":" disk full ","aria2Log":"x"})"},
       "artifact preparation host returned 507 Insufficient Storage: disk full"},
      {"GET /artifacts/prepare/{job}",
       "GET",
       "/artifacts/prepare/job%2F1",
       "",
       [](const HostBridge& b) {
         // The job id is escaped like the serial number: "job/1" is sent as job%2F1. The failing
         // answer uses the key "message" here, so this row covers another spelling of the host's
         // error field.
         return failureOf(b.fetchArtifactPreparation(kNoDeadline, "job/1", "u"));
       },
       {.status = 404, .body = R"({"message":" gone "})"},
       "artifact preparation status host returned 404 Not Found: gone"},
      {"POST /artifacts/prepare/{job}/cancel",
       "POST",
       "/artifacts/prepare/j1/cancel",
       "",
       [](const HostBridge& b) {
         // A body that is not JSON is used as the detail itself, trimmed from " late " to "late".
         return failureOf(b.postArtifactPreparationCancel(kNoDeadline, "j1", "u"));
       },
       {.status = 409, .body = " late "},
       "artifact preparation cancel host returned 409 Conflict: late"},
      {"POST /devices/{sn}/images/load",
       "POST",
       "/devices/" + esn + "/images/load",
       R"({"storagePath":"p","name":"a.tar","size":5,"sha256":"ab","async":true})",
       [sn](const HostBridge& b) {
         // Here the host's "detail" replaces the whole text, without the "host returned" prefix
         // that the image load status and cancel rows below carry.
         return failureOf(b.requestImageLoad(
             kNoDeadline, sn,
             {.storagePath = "p", .name = "a.tar", .size = 5, .sha256 = "ab", .async = true}, "u"));
       },
       {.status = 500, .body = R"({"detail":"no space"})"},
       "no space"},
      {"GET /devices/{sn}/images/load/{job}",
       "GET",
       "/devices/" + esn + "/images/load/l1",
       "",
       [sn](const HostBridge& b) {
         return failureOf(b.fetchImageLoad(kNoDeadline, sn, "l1", "u"));
       },
       {.status = 500, .body = " oops "},
       "image load status host returned 500 Internal Server Error: oops"},
      {"POST /devices/{sn}/images/load/{job}/cancel",
       "POST",
       "/devices/" + esn + "/images/load/l1/cancel",
       "",
       [sn](const HostBridge& b) {
         return failureOf(b.postImageLoadCancel(kNoDeadline, sn, "l1", "u"));
       },
       {.status = 500, .body = "x"},
       "image load cancel host returned 500 Internal Server Error: x"},
      {"POST /devices/{sn}/images/cleanup",
       "POST",
       "/devices/" + esn + "/images/cleanup",
       "",
       [sn](const HostBridge& b) { return failureOf(b.cleanupImages(kNoDeadline, sn, "u")); },
       {.status = 500},
       "主程序返回 500 Internal Server Error"},
      {"POST /devices/{sn}/services/deploy",
       "POST",
       "/devices/" + esn + "/services/deploy",
       R"({"serviceId":"tavu52-brisk-origin","compose":"services: {}","forceRecreate":false,"dirOverWrite":true})",
       [sn](const HostBridge& b) {
         // The two booleans are forceRecreate and dirOverWrite, in that order, and the empty last
         // member adds no key to the body. The failure text keeps only the end of the host's
         // message: "external service start failed: compose: image missing" becomes "image
         // missing".
         return failureOf(b.deployService(
             kNoDeadline, sn, {"tavu52-brisk-origin", "services: {}", false, true, {}}, "u"));
       },
       {.status = 500,
        .body = R"({"error":"external service start failed: compose: image missing"})"},
       "image missing"},
      {"GET /devices/{sn}/services/progress",
       "GET",
       "/devices/" + esn + "/services/progress",
       "",
       [sn](const HostBridge& b) {
         // This call also sends a query string, which the fake records apart from the path. The
         // row therefore lists the bare path, and the last test checks the query.
         return failureOf(b.fetchServiceDeployProgress(kNoDeadline, sn, "u"));
       },
       {.status = 404, .body = " no deployment "},
       "service deployment progress host returned 404 Not Found: no deployment"},
      {"POST /devices/{sn}/services/health",
       "POST",
       "/devices/" + esn + "/services/health",
       R"({"port":8005,"path":"/v1/models"})",
       [sn](const HostBridge& b) {
         // Covers the key "err" as one more place where the host may put its error.
         return failureOf(b.probeServiceHealth(kNoDeadline, sn, {8005, "/v1/models"}, "u"));
       },
       {.status = 502, .body = R"({"err":"agent unreachable"})"},
       "agent unreachable"},
      {"POST /devices/{sn}/process/stop",
       "POST",
       "/devices/" + esn + "/process/stop",
       R"({"packageIds":["tavu52-brisk-origin"]})",
       [sn](const HostBridge& b) {
         // The package id is sent as it is, but in the error text it is replaced by the display
         // name: "cannot stop tavu52-brisk-origin" reads "cannot stop Tavu 5.2 Brisk".
         return failureOf(b.stopProcesses(kNoDeadline, sn, {{"tavu52-brisk-origin"}}, "u"));
       },
       {.status = 500, .body = R"({"detail":"cannot stop tavu52-brisk-origin"})"},
       "cannot stop Tavu 5.2 Brisk"},
      {"DELETE /devices/{sn}/services/{svc}",
       "DELETE",
       "/devices/" + esn + "/services/tavu52-brisk-origin",
       "",
       [sn](const HostBridge& b) { return failureOf(b.removeService(kNoDeadline, sn, "u")); },
       {.status = 202},
       "主程序返回 202 Accepted"},
  };
}

TEST(HostBridgeTest, EveryRowSendsItsRequestAndSucceedsOnTheDefaultAnswer) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.route + " " + row.path);
    // A new fake for each row keeps the recorded requests at exactly one and stops answers from
    // leaking between rows.
    FakeBridge fake;
    const HostBridge bridge(fake.url());
    EXPECT_EQ(row.call(bridge).value_or(Error{}).text, "");
    const auto sent = fake.received();
    // Asserted, not expected, because the lines below index sent[0]. It also shows that a
    // successful call makes no second request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, row.method);
    EXPECT_EQ(sent[0].path, "/model-host/v1" + row.path);
    // A byte comparison, so the order of the JSON keys is part of what the row fixes; reordering
    // fields in the encoder fails here.
    EXPECT_EQ(sent[0].body, row.body);
    // Holds for requests without a body too, such as the GET rows.
    EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].headers.get("X-NB-User-ID"), "u");
  }
}

TEST(HostBridgeTest, EveryRowReportsItsFailureText) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.route + " " + row.path);
    FakeBridge fake;
    // Replaces the default answer for this route only. In the line below, the temporary bridge
    // lives until the end of the full expression, long enough for the call.
    fake.answer(row.route, row.failure);
    EXPECT_EQ(row.call(HostBridge(fake.url())).value_or(Error{}).text, row.failureText);
  }
}

// A busy host, a failing gateway or a failed exchange may answer the same
// call next time; a refusal will not. A 404 says the host does not know what
// it was asked about; nothing else does.
TEST(HostBridgeTest, EachFailedAnswerHasItsKind) {
  struct Kind {
    FakeBridge::Answer answer;
    bool transient;
    bool notFound;
  };
  // Not a plain 5xx rule: 501 and 507 are final although 500, 502, 503 and 504 are transient. A
  // dropped connection has no status and still counts as transient.
  const std::vector<Kind> kinds = {
      {{.status = 500}, true, false},  {{.status = 502}, true, false},
      {{.status = 503}, true, false},  {{.status = 504}, true, false},
      {{.drop = true}, true, false},   {{.status = 400}, false, false},
      {{.status = 404}, false, true},  {{.status = 410}, false, false},
      {{.status = 501}, false, false}, {{.status = 507}, false, false},
  };
  for (const Row& row : rows()) {
    for (const Kind& kind : kinds) {
      // A dropped answer leaves the status at its default, so the suffix is what tells that case
      // apart in the trace.
      SCOPED_TRACE(row.route + " answered " + std::to_string(kind.answer.status) +
                   (kind.answer.drop ? " (dropped)" : ""));
      FakeBridge fake;
      // Uses the shared answer instead of the row's own failure, so each call is tried with each
      // status and the classification can't differ between calls.
      fake.answer(row.route, kind.answer);
      const std::optional<Error> error = row.call(HostBridge(fake.url()));
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->transient, kind.transient) << error->text;
      EXPECT_EQ(error->isNotFound(), kind.notFound) << error->text;
    }
  }
  FakeBridge fake;
  fake.answer("GET /devices", {.body = "not json"});
  const std::optional<Error> undecoded =
      failureOf(HostBridge(fake.url()).fetchHostDevices(kNoDeadline, "u"));
  // The exchange itself succeeded and only the decoding failed, so asking again is not expected to
  // help.
  EXPECT_FALSE(undecoded->transient);
  EXPECT_FALSE(undecoded->isNotFound());
}

TEST(HostBridgeTest, DecodeFailuresAndCapabilityRefusals) {
  FakeBridge fake;
  const HostBridge bridge(fake.url());
  fake.answer("GET /devices", {.body = R"({"not":"a list"})"});
  EXPECT_EQ(errorOf(bridge.fetchHostDevices(kNoDeadline, "u")),
            "decode devices: json: cannot unmarshal object into a value of type array");
  fake.answer("GET /devices/{sn}/resources", {.body = "[]"});
  EXPECT_TRUE(errorOf(bridge.fetchDeviceResources(kNoDeadline, "s", "u"))
                  .starts_with("decode resource snapshot: json: cannot unmarshal array"));

  // A process status that breaks half-way keeps what was read before.
  fake.answer("GET /devices/{sn}/process/status",
              {.body = R"({"ollamaPs":[{"pkgId":"p"}],"services":"bad"})"});
  // "ollamaPs" decodes and "services" then fails on its type. The caller gets both the error and
  // the one entry already read, so an error here does not mean the value is empty.
  const Salvaged<HostProcessStatus> status = bridge.fetchProcessStatus(kNoDeadline, "s", "u");
  ASSERT_TRUE(status.error.has_value());
  ASSERT_EQ(status.value.ollamaPs.size(), 1u);
  EXPECT_EQ(status.value.ollamaPs[0].pkgId, "p");

  struct Capabilities {
    std::string body, aria2Error, selectiveError;
  };
  const std::string noAria2 = "host does not provide the required Aria2 artifact downloader";
  const std::string noSelective = "主项目不支持按服务停止；为保护 tavu3tts，拒绝执行 stop-all";
  // The Aria2 check needs both the exact lower-case name and artifactDownload set to true: the
  // second case breaks only the name, the third only the flag. The selective stop check looks at
  // its own flag, and a missing flag counts as false.
  const Capabilities cases[] = {
      {R"({"artifactDownloader":"aria2","capabilities":{"artifactDownload":true,"selectiveProcessStop":true}})",
       "", ""},
      {R"({"artifactDownloader":"Aria2","capabilities":{"artifactDownload":true}})", noAria2,
       noSelective},
      {R"({"artifactDownloader":"aria2","capabilities":{"artifactDownload":false,"selectiveProcessStop":false}})",
       noAria2, noSelective},
      {R"({"artifactDownloader":"aria2"})", noAria2, noSelective},
  };
  for (const Capabilities& c : cases) {
    SCOPED_TRACE(c.body);
    // One answer serves both checks below, as it stays in force until the route is answered anew.
    fake.answer("GET /capabilities", {.body = c.body});
    EXPECT_EQ(errorOf(bridge.requireAria2Downloader(kNoDeadline, "u")), c.aria2Error);
    EXPECT_EQ(errorOf(bridge.requireSelectiveProcessStop(kNoDeadline, "u")), c.selectiveError);
  }
  // Truncated JSON must be reported as a decode failure, not as a missing capability; each check
  // puts its own prefix before it.
  fake.answer("GET /capabilities", {.body = "{"});
  EXPECT_TRUE(errorOf(bridge.requireAria2Downloader(kNoDeadline, "u"))
                  .starts_with("decode host capabilities: "));
  EXPECT_TRUE(errorOf(bridge.requireSelectiveProcessStop(kNoDeadline, "u"))
                  .starts_with("解析主项目能力失败: "));
}

TEST(HostBridgeTest, TransportFailuresComeBackUnchangedOrWrapped) {
  // Port 1 on the loopback interface is expected to have no listener, so the connection fails
  // before any HTTP answer. Only the start of each text is compared, since the rest depends on the
  // system's wording.
  const HostBridge bridge("http://127.0.0.1:1");
  const std::string devices = errorOf(bridge.fetchHostDevices(kNoDeadline, "u"));
  EXPECT_TRUE(devices.starts_with("Get \"http://127.0.0.1:1/model-host/v1/devices\": ")) << devices;
  EXPECT_TRUE(errorOf(bridge.requireAria2Downloader(kNoDeadline, "u"))
                  .starts_with("host capabilities request failed: Get "));
  EXPECT_TRUE(errorOf(bridge.requireSelectiveProcessStop(kNoDeadline, "u"))
                  .starts_with("读取主项目能力失败: Get "));
}

TEST(HostBridgeTest, FailedArtifactAnswersKeepTheSalvagedJob) {
  FakeBridge fake;
  const HostBridge bridge(fake.url());
  // This body has no "error" key, unlike the one in the table, so the whole body is quoted in the
  // text. The job is decoded all the same, which is how aria2Log stays available to the caller.
  fake.answer(
      "POST /artifacts/prepare",
      {.status = 500, .body = R"({"jobId":"j","status":"failed","aria2Log":"disk full at 40%"})"});
  const Salvaged<ArtifactPrepareResponse> failed =
      bridge.requestArtifactPreparation(kNoDeadline, {}, "u");
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(
      failed.error->text,
      R"(artifact preparation host returned 500 Internal Server Error: {"jobId":"j","status":"failed","aria2Log":"disk full at 40%"})");
  EXPECT_EQ(failed.value.aria2Log, "disk full at 40%");
  fake.answer("POST /artifacts/prepare",
              {.status = 202, .body = R"({"jobId":"j2","status":"queued"})"});
  const Salvaged<ArtifactPrepareResponse> accepted =
      bridge.requestArtifactPreparation(kNoDeadline, {}, "u");
  EXPECT_FALSE(accepted.error.has_value());
  EXPECT_EQ(accepted.value.jobId, "j2");
}

// The result has two layers: the outer one fails when the question could not be settled and should
// be asked again or was cut off, the inner one is empty when the host gave no usable confirmation.
TEST(HostBridgeTest, ImageStatusFailuresMeanNotConfirmedUnlessTransientOrCancelled) {
  FakeBridge fake;
  const HostBridge bridge(fake.url());
  fake.answer("POST /devices/{sn}/images/status",
              {.body = R"({"image":"i","imageId":"sha256:ab","ready":true})"});
  const auto ready = bridge.fetchImageStatus(kNoDeadline, "s", {"i", "sha256:ab"}, "u");
  ASSERT_TRUE(ready.has_value() && ready->has_value());
  EXPECT_TRUE((*ready)->ready);
  // The last answer is well-formed JSON of 20012 bytes, far below kAnswerBodyLimit, and still has
  // to come back as not confirmed.
  for (const FakeBridge::Answer& answer :
       {FakeBridge::Answer{.status = 404}, FakeBridge::Answer{.body = "not json"},
        FakeBridge::Answer{.body = R"({"image":")" + std::string(20000, 'x') + R"("})"}}) {
    fake.answer("POST /devices/{sn}/images/status", answer);
    const auto unknown = bridge.fetchImageStatus(kNoDeadline, "s", {"i", ""}, "u");
    ASSERT_TRUE(unknown.has_value()) << unknown.error().text;
    EXPECT_FALSE(unknown->has_value());
  }
  // Asked again by the caller.
  for (const FakeBridge::Answer& answer :
       {FakeBridge::Answer{.status = 503}, FakeBridge::Answer{.drop = true}}) {
    fake.answer("POST /devices/{sn}/images/status", answer);
    const auto busy = bridge.fetchImageStatus(kNoDeadline, "s", {"i", ""}, "u");
    ASSERT_FALSE(busy.has_value());
    EXPECT_TRUE(busy.error().transient) << busy.error().text;
  }
  // The fake holds the request open, so the 50 ms deadline is what ends the call. It must surface
  // as an error; an empty inner value would pass for an answer from the host.
  fake.answer("POST /devices/{sn}/images/status", {.hang = true});
  auto [ctx, cancel] = Context::background().withTimeout(50ms);
  const auto cancelled = bridge.fetchImageStatus(ctx, "s", {"i", ""}, "u");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().isDeadlineExceeded());
}

TEST(HostBridgeTest, AnswerBodiesAreReadUpToTheLimit) {
  // JSON padded with blanks to `size` bytes: only its length can make it fail.
  const auto padded = [](std::string json, std::size_t size) {
    // Blanks after a JSON value are legal, so the padded text still decodes. The size must be at
    // least the length of the JSON, or resize would cut it.
    json.resize(size, ' ');
    return json;
  };
  // One byte past the limit, so together with the first case it pins the boundary: exactly the
  // limit passes, limit plus one fails.
  const std::size_t over = kAnswerBodyLimit + 1;
  struct Case {
    std::string name;
    std::string route;
    FakeBridge::Answer answer;
    Call call;
    std::string wantError;  // "": the call succeeds
  };
  // The size error names the method and full path, and applies to 200 and 202 alike. In the last
  // case the body is too long as well, but the host's "no space" wins, because the reason for a
  // failure is worth more than its length.
  const Case cases[] = {
      {"a body of exactly the limit is read whole",
       "GET /devices",
       {.body = padded("[]", kAnswerBodyLimit)},
       [](const HostBridge& b) { return failureOf(b.fetchHostDevices(kNoDeadline, "u")); },
       ""},
      {"GET",
       "GET /devices",
       {.body = padded("[]", over)},
       [](const HostBridge& b) { return failureOf(b.fetchHostDevices(kNoDeadline, "u")); },
       "bridge answer for GET /model-host/v1/devices: body larger than 8 MiB"},
      {"POST",
       "POST /devices/{sn}/services/health",
       {.body = padded("{}", over)},
       [](const HostBridge& b) {
         return failureOf(b.probeServiceHealth(kNoDeadline, "s", {8005, "/v1/models"}, "u"));
       },
       "bridge answer for POST /model-host/v1/devices/s/services/health: body larger than 8 MiB"},
      {"202 is a success too",
       "POST /artifacts/prepare",
       {.status = 202, .body = padded(R"({"jobId":"j"})", over)},
       [](const HostBridge& b) {
         return failureOf(b.requestArtifactPreparation(kNoDeadline, {}, "u"));
       },
       "bridge answer for POST /model-host/v1/artifacts/prepare: body larger than 8 MiB"},
      {"a failing answer keeps its error text",
       "POST /devices/{sn}/images/load",
       {.status = 500, .body = padded(R"({"detail":"no space"})", over)},
       [](const HostBridge& b) { return failureOf(b.requestImageLoad(kNoDeadline, "s", {}, "u")); },
       "no space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge fake;
    fake.answer(c.route, c.answer);
    EXPECT_EQ(c.call(HostBridge(fake.url())).value_or(Error{}).text, c.wantError);
  }
}

TEST(HostBridgeTest, BlankIdentitySendsNoHeaderAndTheQueryIsEscaped) {
  FakeBridge fake;
  const HostBridge bridge(fake.url());
  ASSERT_TRUE(bridge.fetchHostDevices(kNoDeadline, "  ").has_value());
  // The padded " u " is trimmed to "u" before it is sent, while the all-blank user above results
  // in no header at all.
  ASSERT_TRUE(bridge.fetchServiceDeployProgress(kNoDeadline, "s", " u ").has_value());
  const auto sent = fake.received();
  // The two calls run one after the other, so sent[0] is the device list and sent[1] the progress
  // request.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].headers.has("X-NB-User-ID"));
  EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].headers.get("X-NB-User-ID"), "u");
  EXPECT_EQ(sent[1].query, "serviceId=tavu52-brisk-origin");
}

}  // namespace
}  // namespace nbx
