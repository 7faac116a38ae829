/*
 * Checks which texts count as a full disk, and that a record's log lines are searched too.
 */
#include "nbx/records/record_profile.h"

#include <gtest/gtest.h>

namespace nbx {
namespace {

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
  // The phrase sits in the first log line, not the last, and Error says only "boom", so a search
  // of the whole log is needed.
  olderMention.Logs = {{Time(), "准备模型失败: ENOSPC"}, {Time(), "部署失败"}};
  EXPECT_TRUE(deploymentFailedForDiskSpace(olderMention));
  EXPECT_FALSE(deploymentFailedForDiskSpace(DeploymentRecord{.Error = "boom"}));
}

}  // namespace
}  // namespace nbx
