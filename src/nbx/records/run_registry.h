// The runs working on records: for each record, the cancel function of the
// run that works on it and the token that tells that run from a later one.
//
// Thread rule: every method is safe from any thread and takes mu_ itself; no
// cancel function is called while it is held. Lock order: a record store's
// lock, then mu_ (the store asks about runs while it holds its own).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "nbx/records/record.h"

namespace nbx {

class RecordStore;

class RunRegistry {
 public:
  RunRegistry() = default;
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  class Registration;
  struct StartedRun;
  // Begins a run on record `id` of `records` when the record exists and
  // `admits` it: under one hold of the store's lock, takes a copy of the
  // record and registers `cancel` as the way to stop the run, replacing an
  // earlier run's. nullopt, with nothing registered, otherwise. `admits`
  // runs under the store's lock, like a change.
  [[nodiscard]] std::optional<StartedRun> beginRun(
      RecordStore& records, const std::string& id,
      const std::function<bool(const DeploymentRecord&)>& admits, Context::CancelFn cancel)
      EXCLUDES(mu_);
  // Calls every registered cancel function, after releasing mu_.
  void cancelAll() EXCLUDES(mu_);

  // True while a run is registered on the record.
  bool hasRun(const std::string& id) const EXCLUDES(mu_);
  // A copy of the cancel function of the run working on the record; empty
  // when none is registered.
  Context::CancelFn cancelFunction(const std::string& id) const EXCLUDES(mu_);
  // Takes the run's registration away (its record is gone): the caller calls
  // the returned function once its own locks are released.
  Context::CancelFn takeRun(const std::string& id) EXCLUDES(mu_);

 private:
  struct Run {
    std::uint64_t token = 0;
    Context::CancelFn cancel;
  };
  void unregister(const std::string& id, std::uint64_t token) EXCLUDES(mu_);

  mutable Mutex mu_;
  // Record id → the run registered on it; a run removes its entry only while
  // its own token is stored.
  std::map<std::string, Run> runs_ GUARDED_BY(mu_);
  std::uint64_t lastToken_ GUARDED_BY(mu_) = 0;
};

// A run's hold on its record's registration, for the whole run. When it goes
// it fires the run's token, then removes the registration unless a later run
// of the record has registered since.
class RunRegistry::Registration {
 public:
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&&) = delete;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend class RunRegistry;
  Registration(RunRegistry* registry, std::string id, std::uint64_t token,
               Context::CancelFn cancel)
      : registry_(registry), id_(std::move(id)), token_(token), cancel_(std::move(cancel)) {}

  RunRegistry* registry_;  // null once moved from
  std::string id_;
  std::uint64_t token_;
  Context::CancelFn cancel_;
};

struct RunRegistry::StartedRun {
  DeploymentRecord record;  // as it was when the run began
  Registration registration;
};

}  // namespace nbx
