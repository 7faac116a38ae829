// Test access to the record store and the runner: records put in and read
// as they are stored (raw texts, no file written), run registrations, the
// wait for background runs, and record edits that no transition makes.
// Benches use it too, so it needs no test framework.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "nbx/pipeline/deployment_runner.h"
#include "nbx/records/record_store.h"
#include "nbx/records/transitions.h"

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

class TransitionPeer {
 public:
  // Any edit of a record, as a transition the state applies like a named one.
  template <class F>
  static Transition recordEdit(F edit) {
    return Transition::of(std::move(edit));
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
// A test's own change of a record (`edit` is called with the record), for
// what no transition does: a state a test needs, or a change of any size.
template <class F>
Transition recordEdit(F edit) {
  return TransitionPeer::recordEdit(std::move(edit));
}

}  // namespace nbx::testing
