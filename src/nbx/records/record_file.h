// The record file, deployments.json: an indented JSON array of the records
// with their owners, oldest first. Pure functions over its text, shared by the
// record store and the fuzzer.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "nbx/records/record.h"

namespace nbx {

struct StoredRecords {
  std::vector<PersistedDeploymentRecord> records;
  // A record's model identity was out of date: the file is to be written
  // again.
  bool identityUpdated = false;
};

// The file's records as the service keeps them: each carries the current
// model identity (with `modelAPIKey`), and its log lines are public text.
Result<StoredRecords> parseRecordFile(std::string_view text, std::string_view modelAPIKey);

// Writes `records`, in this order, as the file holds them: what a clone
// holds, and the owner; the caller adds the final line break. The records
// are unchanged when it returns; their log lines are lent to the written
// copies meanwhile instead of being copied, so nothing else may read them.
void writeRecordFile(json::Writer& w, std::span<DeploymentRecord* const> records);

}  // namespace nbx
