// Test access to the deployment state and the runner: records put in and read
// as they are stored (raw texts, no file written), run registrations, the
// wait for background runs, and record edits that no transition makes.
// Benches use it too, so it needs no test framework.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "nbx/pipeline/deployment_runner.h"
#include "nbx/records/deployment_state.h"
#include "nbx/records/transitions.h"

namespace nbx::testing {

class DeploymentStatePeer {
 public:
  // Puts a record in as it is, without writing the file.
  static void insertRecord(DeploymentState& state, DeploymentRecord record) {
    WriterLock lock(state.mu);
    std::string id = record.ID;
    state.records.insert_or_assign(std::move(id), std::move(record));
  }
  // The stored record as it is; nullopt when missing.
  static std::optional<DeploymentRecord> storedRecord(DeploymentState& state,
                                                      const std::string& id) {
    ReaderLock lock(state.mu);
    const auto found = state.records.find(id);
    if (found == state.records.end()) {
      return std::nullopt;
    }
    return found->second;
  }
  static std::size_t recordCount(DeploymentState& state) {
    ReaderLock lock(state.mu);
    return state.records.size();
  }
  static bool hasRun(DeploymentState& state, const std::string& id) {
    ReaderLock lock(state.mu);
    return state.cancelFuncs.contains(id);
  }
  // Calls the cancel function registered for the record, as a cancel action
  // does after marking the record; false when none is registered.
  static bool cancelRun(DeploymentState& state, const std::string& id) {
    Context::CancelFn cancel;
    {
      ReaderLock lock(state.mu);
      const auto found = state.cancelFuncs.find(id);
      if (found == state.cancelFuncs.end()) {
        return false;
      }
      cancel = found->second;
    }
    cancel();
    return true;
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

inline void insertRecord(DeploymentState& state, DeploymentRecord record) {
  DeploymentStatePeer::insertRecord(state, std::move(record));
}
inline std::optional<DeploymentRecord> storedRecord(DeploymentState& state, const std::string& id) {
  return DeploymentStatePeer::storedRecord(state, id);
}
inline std::size_t recordCount(DeploymentState& state) {
  return DeploymentStatePeer::recordCount(state);
}
inline bool hasRun(DeploymentState& state, const std::string& id) {
  return DeploymentStatePeer::hasRun(state, id);
}
inline bool cancelRun(DeploymentState& state, const std::string& id) {
  return DeploymentStatePeer::cancelRun(state, id);
}
inline void waitForRuns(DeploymentRunner& runner) { DeploymentRunnerPeer::waitForRuns(runner); }
// A test's own change of a record (`edit` is called with the record), for
// what no transition does: a state a test needs, or a change of any size.
template <class F>
Transition recordEdit(F edit) {
  return TransitionPeer::recordEdit(std::move(edit));
}

}  // namespace nbx::testing
