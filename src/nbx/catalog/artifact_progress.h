// One snapshot of the runtime image preparation (download, verify, transfer,
// load), as every preparation step hands it to the deployment's progress
// callback. A plain value, copied on every hand-off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nbx/catalog/artifact_file.h"
#include "nbx/catalog/transfer_figures.h"

namespace nbx {

struct ArtifactProgress {
  std::int64_t TotalFiles = 0;  // never below 1 once mapped
  std::int64_t CompletedFiles = 0;
  std::string CurrentFile;            // the archive name
  std::int64_t CurrentFileIndex = 0;  // 1-based
  std::int64_t Progress = 0;          // percent of the current phase; consumers clamp it
  std::string Phase;  // "queued", "downloading", "verifying", "completed", "transferring", ...
  TransferFigures Transfer;  // its Estimated covers the percent too
  std::string Message;
  std::vector<ArtifactFileProgress> Files;
  bool ImageLoaded = false;  // the runtime image is already imported on the pod
};

}  // namespace nbx
