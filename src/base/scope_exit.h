// Runs a callable when the scope ends, unless released first. For the
// "on every way out" rules that have no dedicated guard type.
#pragma once

#include <utility>

namespace nbx {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (active_) {
      f_();
    }
  }

  void release() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace nbx
