/*
 * Ranks a stage word, normalizing it before the table's exact lookup.
 */
#include "nbx/records/stage.h"

#include "base/text.h"

namespace nbx {

int deploymentStageRank(std::string_view stage) {
  const StageInfo* found = findStage(asciiLower(trimSpace(stage)));
  return found == nullptr ? 0 : found->rank;
}

}  // namespace nbx
