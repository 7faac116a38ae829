#include "nbx/records/run_registry.h"

#include <utility>
#include <vector>

#include "nbx/records/record_store.h"

namespace nbx {

std::optional<RunRegistry::StartedRun> RunRegistry::beginRun(
    RecordStore& records, const std::string& id,
    const std::function<bool(const DeploymentRecord&)>& admits, Context::CancelFn cancel) {
  // The run's function goes in; the one it replaces comes out here and goes
  // after the locks, since its token's state may end with it.
  Context::CancelFn previous = cancel;
  std::uint64_t token = 0;
  std::optional<DeploymentRecord> copy = records.cloneStoredIf(id, [&](const DeploymentRecord& r) {
    if (!admits(r)) {
      return false;
    }
    MutexLock lock(mu_);
    token = ++lastToken_;
    Run& run = runs_[id];
    std::swap(run.cancel, previous);
    run.token = token;
    return true;
  });
  if (!copy) {
    return std::nullopt;
  }
  return StartedRun{*std::move(copy), Registration(this, id, token, std::move(cancel))};
}

void RunRegistry::unregister(const std::string& id, std::uint64_t token) {
  Context::CancelFn removed;  // destroyed after the lock, like a replaced one
  MutexLock lock(mu_);
  // A delete takes the record's run away before the run ends.
  if (const auto found = runs_.find(id); found != runs_.end() && found->second.token == token) {
    removed = std::move(found->second.cancel);
    runs_.erase(found);
  }
}

void RunRegistry::cancelAll() {
  std::vector<Context::CancelFn> cancels;
  {
    MutexLock lock(mu_);
    for (const auto& [id, run] : runs_) {
      cancels.push_back(run.cancel);
    }
  }
  // A cancel function fires a token whose callbacks may reach the records.
  for (const Context::CancelFn& cancel : cancels) {
    cancel();
  }
}

bool RunRegistry::hasRun(const std::string& id) const {
  MutexLock lock(mu_);
  return runs_.contains(id);
}

Context::CancelFn RunRegistry::cancelFunction(const std::string& id) const {
  MutexLock lock(mu_);
  const auto found = runs_.find(id);
  return found == runs_.end() ? Context::CancelFn() : found->second.cancel;
}

Context::CancelFn RunRegistry::takeRun(const std::string& id) {
  MutexLock lock(mu_);
  const auto found = runs_.find(id);
  if (found == runs_.end()) {
    return {};
  }
  Context::CancelFn cancel = std::move(found->second.cancel);
  runs_.erase(found);
  return cancel;
}

RunRegistry::Registration::Registration(Registration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      id_(std::move(other.id_)),
      token_(other.token_),
      cancel_(std::move(other.cancel_)) {}

RunRegistry::Registration::~Registration() {
  if (registry_ != nullptr) {
    cancel_();
    registry_->unregister(id_, token_);
  }
}

}  // namespace nbx
