// The pre-deployment check over HTTP, against the fake bridge.
#include <gtest/gtest.h>

#include "support/fake_bridge.h"
#include "support/service.h"

namespace nbx {
namespace {

using testing::FakeBridge;
using testing::TestService;

// Sends requirement queries to a real server whose host is a fake with canned answers, and
// compares the whole JSON body as text, so key order and absent keys matter too. The server asks
// for the process status first and for the resources only if that succeeded. Bad queries are
// refused before either request goes out.
constexpr std::int64_t kGiB = 1073741824;

// The doubled braces are format escapes for literal ones. The other fields carry distinct small
// numbers, so a mix-up between them would show in the answer.
std::string resourcesBody(std::int64_t memoryAvailable, std::int64_t vramAvailable) {
  return fmt::format(
      R"({{"memoryTotalBytes":1,"memoryUsedBytes":2,"memoryAvailableBytes":{},"vramTotalBytes":3,)"
      R"("vramUsedBytes":4,"vramAvailableBytes":{},"capturedAt":5}})",
      memoryAvailable, vramAvailable);
}

// The query is appended unescaped, so a case that needs a space writes %20.
HttpClientResponse check(TestService& service, std::string_view query) {
  return service.send(
      {"GET", "/api/v1/deployments/requirements?" + std::string(query), {{"X-NB-User-ID", "u1"}}});
}

TEST(RequirementsTest, Answers) {
  struct Case {
    std::string name;
    std::string processStatus;  // body of the process status answer; "" fails it
    std::string resources;      // body of the resources answer; "" fails it
    std::string query;
    std::string want;
  };
  // Shared by the cases that send no contextLength, which get 265000. The trailing comma lets it
  // sit in the middle of an object; the case that ends with it cuts the comma off.
  const std::string fixed = R"("maxConcurrency":8,"contextLength":265000,)";
  // In the first case 120 GiB of video memory less the 112 GiB estimate and the 4 GiB reserve
  // leaves 4 GiB, or 4294967296. In the second the video memory is -5, shown as 0, so the 100 GiB
  // of main memory counts instead: 100 - 112 - 4 is negative and is reported as 0. Its serial
  // number arrives with blanks around it and must reach the host as plain A.
  const std::vector<Case> cases = {
      {"no conflicts", R"({"ollamaPs":[],"services":{}})", resourcesBody(100 * kGiB, 120 * kGiB),
       "serialNumber=A",
       R"({"requiresStop":false,"online":true,)" + fixed +
           R"("reasons":null,"safeReserveBytes":4294967296,"estimatedMemoryBytes":120259084288,)"
           R"("resources":{"memoryTotalBytes":1,"memoryUsedBytes":2,"memoryAvailableBytes":107374182400,)"
           R"("vramTotalBytes":3,"vramUsedBytes":4,"vramAvailableBytes":128849018880,"capturedAt":5},)"
           R"("remainingMemoryBytes":4294967296})"},
      {"own service and protected ones; vram absent falls back to memory",
       R"({"ollamaPs":[{"pkgId":"pkg.o"}],"services":{"tavu52-brisk-origin":{"memoryUsage":5},"comfy":{"memoryUsage":2147483648}}})",
       resourcesBody(100 * kGiB, -5), "serialNumber=%20A%20&contextLength=128000",
       R"({"requiresStop":true,"online":true,"maxConcurrency":8,"contextLength":128000,)"
       R"("reasons":["检测到本项目已部署的模型服务：tavu52-brisk-origin"],)"
       R"("safeReserveBytes":4294967296,"estimatedMemoryBytes":120259084288,"blocked":true,)"
       R"("requiresConfirmation":true,"blockReasons":["检测到受保护的 Ollama 模型服务","检测到受保护的模型服务"],)"
       R"("protectedProcessIds":["comfy","pkg.o"],)"
       R"("resources":{"memoryTotalBytes":1,"memoryUsedBytes":2,"memoryAvailableBytes":107374182400,)"
       R"("vramTotalBytes":3,"vramUsedBytes":4,"vramAvailableBytes":0,"capturedAt":5},)"
       R"("remainingMemoryBytes":0})"},
      {"process status unavailable", "", resourcesBody(1, 1), "serialNumber=A",
       R"({"requiresStop":false,"online":false,"error":"process status host returned 500 Internal Server Error",)" +
           fixed.substr(0, fixed.size() - 1) + "}"},
      {"resources unavailable", R"({"ollamaPs":[],"services":{}})", "", "serialNumber=A",
       R"({"requiresStop":false,"online":true,)" + fixed +
           R"("reasons":null,"safeReserveBytes":4294967296,"estimatedMemoryBytes":120259084288,)"
           R"("resourcesEstimated":true,"resourceError":"resource snapshot host returned 500 Internal Server Error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge fake;
    // An empty body in the case stands for a host failure. The client still gets a 200, with the
    // failure described in the body.
    fake.answer("GET /devices/{sn}/process/status",
                c.processStatus.empty() ? FakeBridge::Answer{.status = 500}
                                        : FakeBridge::Answer{.body = c.processStatus});
    fake.answer("GET /devices/{sn}/resources", c.resources.empty()
                                                   ? FakeBridge::Answer{.status = 500}
                                                   : FakeBridge::Answer{.body = c.resources});
    // Declared after the fake, whose address it needs, and therefore destroyed before it.
    TestService service(fake.url());
    const HttpClientResponse r = check(service, c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want + "\n");
    const auto asked = fake.receivedFor("GET /devices/{sn}/process/status");
    // Stops the test here if nothing was received, because the next lines index the first request.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "/model-host/v1/devices/A/process/status");
    EXPECT_EQ(asked[0].headers.get("X-NB-User-ID"), "u1");
    // A failed process status ends the check, so the resources are then not asked for at all.
    EXPECT_EQ(fake.receivedFor("GET /devices/{sn}/resources").size(),
              c.processStatus.empty() ? 0u : 1u);
  }
}

TEST(RequirementsTest, RejectsBadRequestsBeforeAskingTheHost) {
  FakeBridge fake;
  TestService service(fake.url());
  EXPECT_EQ(check(service, "").body, "{\"error\":\"serialNumber is required\"}\n");
  EXPECT_EQ(check(service, "serialNumber=A&contextLength=x").body,
            "{\"error\":\"contextLength must be an integer\"}\n");
  EXPECT_EQ(check(service, "serialNumber=A&maxModelLen=1").status, 400);
  // Holds for all three queries above, since they share this one fake.
  EXPECT_TRUE(fake.received().empty());
}

}  // namespace
}  // namespace nbx
