// The service's runtime image preparation against the simulator over HTTP,
// both on one manual clock: the simulator speaks the bridge protocol the
// service expects, and a demo pace moves the 137 GB image in well under a
// minute with byte figures, speed and ETA to show.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "host.h"
#include "nbx/pipeline/image_preparation.h"
#include "routes.h"
#include "support/clock_driver.h"
#include "support/loopback_server.h"

namespace nbx::sim {
namespace {

using namespace std::chrono_literals;

TEST(SimulatedPreparationTest, DemoPacePreparesTheImageInUnderAMinute) {
  ManualClock clock;
  const SimOptions options;
  Host host(
      defaultConfig(), options, Pace{.speed = 60}, [&] { return clock.now(); }, 1.8e9);
  testing::LoopbackServer server(makeBridgeHandler(host, options, nullptr));
  const HostBridge bridge(server.url());
  const Clock::TimePoint started = clock.now();

  std::vector<ArtifactProgress> seen;
  const auto prepared = testing::runOnManualClock(clock, 1s, [&] {
    return prepareRuntimeImageWithProgress(
        Context::background(clock), bridge, "R5K-0001", "demo",
        {.onProgress = [&](const ArtifactProgress& p) { seen.push_back(p); }},
        runtimeImageDescriptor());
  });

  ASSERT_TRUE(prepared.has_value()) << prepared.error().error.text;
  EXPECT_LT(clock.now() - started, 60s);
  const auto showsTransfer = [&](std::string_view phase) {
    return std::ranges::any_of(seen, [&](const ArtifactProgress& p) {
      return p.Phase == phase && p.Transfer.CurrentBytes > 0 && p.Transfer.TotalBytes > 0 &&
             p.Transfer.SpeedBytesPerSecond > 0 && p.Transfer.ETASeconds > 0;
    });
  };
  EXPECT_TRUE(showsTransfer("downloading"));
  EXPECT_TRUE(showsTransfer("transferring"));
  EXPECT_TRUE(std::ranges::any_of(seen, [](const ArtifactProgress& p) {
    return p.Phase == "loading" && p.Transfer.Estimated;
  }));
  EXPECT_TRUE(seen.back().ImageLoaded);

  // The pod now holds the image: a second preparation reuses it.
  std::vector<ArtifactProgress> again;
  const auto reused = prepareRuntimeImageWithProgress(
      Context::background(clock), bridge, "R5K-0001", "demo",
      {.onProgress = [&](const ArtifactProgress& p) { again.push_back(p); }},
      runtimeImageDescriptor());
  ASSERT_TRUE(reused.has_value()) << reused.error().error.text;
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].ImageLoaded);
}

}  // namespace
}  // namespace nbx::sim
