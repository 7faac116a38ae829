// Test access to the record store and the runner: records put in and read
// as they are stored (raw texts, no file written), run registrations, and the
// wait for background runs. Benches use it too, so it needs no test framework.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "nbx/pipeline/deployment_runner.h"
#include "nbx/records/record_store.h"

namespace nbx::testing {

class RecordStorePeer {
 public:
  // Puts a record in as it is, without writing the file.
  static void insertRecord(RecordStore& state, DeploymentRecord record) {
    WriterLock lock(state.mu);
    std::string id = record.ID;
    state.records.insert_or_assign(std::move(id), std::move(record));
  }
  // The stored record as it is; nullopt when missing.
  static std::optional<DeploymentRecord> storedRecord(RecordStore& state,
                                                      const std::string& id) {
    ReaderLock lock(state.mu);
    const auto found = state.records.find(id);
    if (found == state.records.end()) {
      return std::nullopt;
    }
    return found->second;
  }
  static std::size_t recordCount(RecordStore& state) {
    ReaderLock lock(state.mu);
    return state.records.size();
  }
};

class DeploymentRunnerPeer {
 public:
  // Waits until no background run is left.
  static void waitForRuns(DeploymentRunner& runner) { runner.runs_.waitIdle(); }
};

inline void insertRecord(RecordStore& state, DeploymentRecord record) {
  RecordStorePeer::insertRecord(state, std::move(record));
}
inline std::optional<DeploymentRecord> storedRecord(RecordStore& state, const std::string& id) {
  return RecordStorePeer::storedRecord(state, id);
}
inline std::size_t recordCount(RecordStore& state) {
  return RecordStorePeer::recordCount(state);
}
inline bool hasRun(RunRegistry& runs, const std::string& id) { return runs.hasRun(id); }
// Calls the cancel function registered for the record, as a cancel action
// does after marking the record; false when none is registered.
inline bool cancelRun(RunRegistry& runs, const std::string& id) {
  const Context::CancelFn cancel = runs.cancelFunction(id);
  if (cancel) {
    cancel();
  }
  return static_cast<bool>(cancel);
}
inline void waitForRuns(DeploymentRunner& runner) { DeploymentRunnerPeer::waitForRuns(runner); }

}  // namespace nbx::testing
