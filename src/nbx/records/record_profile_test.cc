#include "nbx/records/record_profile.h"

#include <gtest/gtest.h>

#include "nbx/catalog/deployment_mode.h"

namespace nbx {
namespace {

TEST(RecordProfileTest, MigrationMovesLegacySettingsToTheCurrentProfile) {
  struct Case {
    std::string name;
    std::string mode;
    std::int64_t concurrency, maxConcurrency, contextLength;
    std::string wantMode;
    std::int64_t wantConcurrency, wantContext;
    bool wantChanged;
  };
  const std::vector<Case> cases = {
      {"preset single-stream", "single-stream", 0, 8, 0, "single-stream", 1, 265000, true},
      {"preset multi", "multi-concurrency", 0, 8, 0, "multi-concurrency", 8, 265000, true},
      {"one-sequence profile", "custom", 4, 1, 200000, "custom", 8, 200000, true},
      {"unknown mode", " fast ", 3, 8, 130000, "custom", 3, 130000, true},
      {"context out of range", "custom", 3, 8, 400000, "custom", 3, 265000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeploymentRecord r{.Mode = c.mode,
                       .MaxNumSeqs = c.concurrency,
                       .Concurrency = c.concurrency,
                       .ContextLength = c.contextLength,
                       .MaxConcurrency = c.maxConcurrency,
                       .Image = runtimeImageReference()};
    EXPECT_EQ(migrateRecordToCurrentProfile(r), c.wantChanged);
    EXPECT_EQ(r.Mode, c.wantMode);
    EXPECT_EQ(r.Concurrency, c.wantConcurrency);
    EXPECT_EQ(r.MaxNumSeqs, c.wantConcurrency);
    EXPECT_EQ(r.MaxConcurrency, 8);
    EXPECT_EQ(r.ContextLength, c.wantContext);
    // Once migrated, the record is current.
    EXPECT_FALSE(migrateRecordToCurrentProfile(r));
  }
  DeploymentRecord otherImage{.Mode = "custom",
                              .MaxNumSeqs = 3,
                              .Concurrency = 3,
                              .ContextLength = 200000,
                              .MaxConcurrency = 8,
                              .Image = "elsewhere/image:1"};
  EXPECT_TRUE(migrateRecordToCurrentProfile(otherImage));
  EXPECT_EQ(otherImage.Image, runtimeImageReference());
}

TEST(RecordProfileTest, DiskSpaceFailuresAreRecognised) {
  const std::pair<std::string_view, bool> texts[] = {
      {"write /data: no space left on device", true},
      {"NO   SPACE\tLEFT on\n device", true},
      {"ENOSPC", true},
      {"算力舱磁盘空间不足", true},
      {"no space left", false},
      {"connection refused", false},
  };
  for (const auto& [text, want] : texts) {
    EXPECT_EQ(isDiskSpaceDeploymentError(text), want) << text;
  }
  DeploymentRecord olderMention{.Error = "boom"};
  olderMention.Logs = {{Time(), "准备模型失败: ENOSPC"}, {Time(), "部署失败"}};
  EXPECT_TRUE(deploymentFailedForDiskSpace(olderMention));
  EXPECT_FALSE(deploymentFailedForDiskSpace(DeploymentRecord{.Error = "boom"}));
}

}  // namespace
}  // namespace nbx
