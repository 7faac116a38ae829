/*
 * Recognises full-disk failures by searching a record's error, message and then log lines for
 * known phrases, after evening out blanks and case.
 */
#include "nbx/records/record_profile.h"

#include <algorithm>
#include <string>

#include "base/text.h"

namespace nbx {

bool isDiskSpaceDeploymentError(std::string_view text) {
  std::string folded;
  bool inBlank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      inBlank = true;
      continue;
    }
    // A run of blanks becomes one space, and leading or trailing blanks vanish: "NO   SPACE\tLEFT"
    // becomes "NO SPACE LEFT" before lowercasing.
    if (inBlank && !folded.empty()) {
      folded += ' ';
    }
    inBlank = false;
    folded += c;
  }
  folded = asciiLower(folded);
  return containsAny(folded, {"no space left on device", "enospc", "磁盘空间不足"});
}

bool deploymentFailedForDiskSpace(const DeploymentRecord& record) {
  if (isDiskSpaceDeploymentError(record.Error) || isDiskSpaceDeploymentError(record.Message)) {
    return true;
  }
  return std::ranges::any_of(record.Logs, [](const DeploymentLog& line) {
    return isDiskSpaceDeploymentError(line.Message);
  });
}

}  // namespace nbx
