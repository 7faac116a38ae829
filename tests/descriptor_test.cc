// The catalog descriptor as the interface receives it, member for member.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nbx/build_settings.h"
#include "nbx/catalog/deployment_mode.h"
#include "nbx/catalog/runtime_image.h"
#include "support/service.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using testing::Call;
using testing::ScopedEnv;
using testing::TestService;

// Gives the member names of the outermost object as they stand in the text. The default
// nlohmann::json object sorts its keys, so the parsed value could not show the order; the names
// have to be caught while the parser reads them. Malformed text makes the parse throw.
std::vector<std::string> keysInOrder(std::string_view objectText) {
  // The writer's member order, read back from the text itself.
  std::vector<std::string> keys;
  nlohmann::json::parser_callback_t collect = [&](int depth, nlohmann::json::parse_event_t event,
                                                  nlohmann::json& value) {
    // The outermost object opens at depth 0 and its keys are reported at depth 1. In
    // {"model":{"name":1}} "model" is kept, while "name" arrives at depth 2 and is passed over.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      keys.push_back(value.get<std::string>());
    }
    // True keeps what was just read. With false the parser would drop the value from the result.
    return true;
  };
  const nlohmann::json parsed = nlohmann::json::parse(objectText, collect);
  // Text that holds an array or a bare value fails here and yields no keys, because keys of
  // objects inside an array lie deeper than 1.
  EXPECT_TRUE(parsed.is_object());
  return keys;
}

TEST(DescriptorTest, TopLevelMembersAndFixedValues) {
  TestService service;
  const HttpClientResponse r = service.send({"GET", "/api/v1/descriptor"});
  // Stops before the body is parsed, since an error answer would make the later lookups
  // meaningless.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(keysInOrder(r.body), (std::vector<std::string>{
                                     "protocolVersion", "minHostProtocolVersion", "package", "name",
                                     "model", "parameters", "highlights", "supportedDevices",
                                     "capabilities", "artifacts", "runtimeImage", "modes"}));
  // The parsed copy is for checks of values alone. Checks that depend on order or number format
  // search r.body instead.
  const nlohmann::json d = nlohmann::json::parse(r.body);
  EXPECT_EQ(d["package"], build::kAppPackageId);
  EXPECT_EQ(d["supportedDevices"], nlohmann::json({"Dora", "R5000"}));
  // Members of the model in order, and the parameters as integers.
  EXPECT_NE(r.body.find(R"("model":{"name":"Tavu 5.2 Brisk","contextLength":265000,)"
                        R"("minContextLength":128000,"maxContextLength":320000,)"
                        R"("safeReserveBytes":4294967296,"estimatedMemoryBytes":120259084288,)"
                        R"("maxConcurrency":8,"networkDrivePath":"/AI 模型/R5000 Tavu 5.2 Brisk/",)"
                        R"("reuseAcrossDevices":true})"),
            std::string::npos);
  // The match ends at the description's key, which leaves its wording free to change.
  EXPECT_NE(r.body.find(R"({"id":"concurrency","label":"并发数","type":"integer","default":8,)"
                        R"("min":1,"max":8,"step":1,"description":)"),
            std::string::npos);
  EXPECT_NE(r.body.find(R"({"label":"上下文","value":"128K–320K","description":)"),
            std::string::npos);

  std::string capabilities;
  // items() walks the keys in sorted order, so the expected string is alphabetical whatever order
  // the service wrote. One comparison then covers a missing capability, an added one and a flipped
  // flag. A value that is not a boolean makes get throw.
  for (const auto& [name, on] : d["capabilities"].items()) {
    capabilities += name + (on.get<bool>() ? "+" : "-") + " ";
  }
  EXPECT_EQ(capabilities,
            "cancelDeployment+ customContextLength+ deleteArtifacts+ diskSpaceCleanup+ "
            "modelResources+ multiConcurrency+ multiMachine+ networkDriveReuse+ piAgentConfig+ "
            "prebuiltImages+ resourceSnapshot+ restartStopped+ runtimeCache+ selectiveProcessStop+ "
            "singleStreamOnly- stopExistingConfirmation+ unifiedProgress+ ");

  const RuntimeImageDescriptor image = runtimeImageDescriptor();
  const nlohmann::json& group = d["artifacts"]["runtime-image"];
  EXPECT_EQ(group["repository"], build::kRegistryCdnHost);
  // Both sides are dumped with sorted keys, so member order does not matter here. A second file, a
  // further member or a size written in another number format does fail the check.
  EXPECT_EQ(group["files"].dump(), nlohmann::json::array({{{"name", image.name},
                                                           {"sha256", image.sha256},
                                                           {"size", image.size},
                                                           {"url", image.url}}})
                                       .dump());
  EXPECT_EQ(d["runtimeImage"]["imageId"], image.imageId);

  std::string modes;
  // The modes form an array, so unlike the capabilities the joined string also fixes their order.
  // Each entry becomes id:limit, as in "single-stream:1".
  for (const nlohmann::json& mode : d["modes"]) {
    EXPECT_EQ(mode["image"], runtimeImageReference());
    modes +=
        mode["id"].get<std::string>() + ":" + std::to_string(mode["maxNumSeqs"].get<int>()) + " ";
  }
  EXPECT_EQ(modes, "multi-concurrency:8 single-stream:1 custom:8 ");
  // Spells the reference out as host/namespace/repository:tag. The loop above compares modes with
  // the same function, so a wrong tag would pass there unnoticed.
  EXPECT_EQ(runtimeImageReference(), fmt::format("{}/{}/tavu52-brisk-origin:runtime-134-0.1.7",
                                                 build::kRegistryHost, build::kRegistryNamespace));
}

TEST(DescriptorTest, AnswerFollowsOverridesChangedBetweenRequests) {
  // Both overrides are cleared first, so that values exported in the shell running the tests
  // cannot change the first answer.
  ScopedEnv noName("TAVU_RUNTIME_IMAGE_NAME", std::nullopt);
  ScopedEnv noDigest("TAVU_RUNTIME_IMAGE_SHA256", std::nullopt);
  TestService service;
  const Call get{"GET", "/api/v1/descriptor"};
  const auto imageName = [](const HttpClientResponse& r) {
    return nlohmann::json::parse(r.body)["runtimeImage"]["name"].get<std::string>();
  };

  const HttpClientResponse first = service.send(get);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(imageName(first), runtimeImageDescriptor().name);
  EXPECT_EQ(service.send(get).body, first.body);  // a reused answer is whole
  {
    // The override lasts until the end of this block, while the same service keeps running. An
    // answer kept from the earlier requests must therefore not be reused once the variable
    // differs.
    ScopedEnv name("TAVU_RUNTIME_IMAGE_NAME", "renamed-runtime.tar");
    const HttpClientResponse renamed = service.send(get);
    ASSERT_EQ(renamed.status, 200);
    EXPECT_EQ(imageName(renamed), "renamed-runtime.tar");
  }
  {
    // This has the length and characters of a SHA-256 in hex, yet it does not belong to the
    // default image URL, so the request fails on the mismatch.
    ScopedEnv digest("TAVU_RUNTIME_IMAGE_SHA256", std::string(64, 'a'));
    const HttpClientResponse invalid = service.send(get);
    EXPECT_EQ(invalid.status, 500);
    EXPECT_TRUE(invalid.body.starts_with(R"({"error":"runtime image metadata is invalid: )"))
        << invalid.body;
  }
  // Back to the first overrides: the first answer again, with its content type.
  const HttpClientResponse again = service.send(get);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.headers.get("Content-Type"), first.headers.get("Content-Type"));
}

TEST(DeploymentModeTest, ValidityAndSequenceLimits) {
  struct Case {
    std::string_view id;
    bool valid;
    // Ids that are not valid expect 8 as well, so the limit cannot tell a valid mode from an
    // invalid one; Valid() has to be asked.
    std::int64_t maxNumSeqs;
  };
  // Ids match exactly: other capitals, an empty id or a leading space make the mode invalid.
  // "Single-Stream" therefore gets the limit 8, not the 1 of "single-stream".
  const Case cases[] = {{"single-stream", true, 1},
                        {"multi-concurrency", true, 8},
                        {"custom", true, 8},
                        {"Single-Stream", false, 8},
                        {"", false, 8},
                        {" custom", false, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const DeploymentMode mode(c.id);
    EXPECT_EQ(mode.Valid(), c.valid);
    EXPECT_EQ(mode.MaxNumSeqs(), c.maxNumSeqs);
    // The image does not depend on the mode, not even for an invalid id.
    EXPECT_EQ(mode.Image(), runtimeImageReference());
  }
}

}  // namespace
}  // namespace nbx
