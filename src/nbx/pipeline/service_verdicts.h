// How the watch of a deployed model judges its probes: a probe that fails
// once changes nothing, two failures in a row while the host answers open an
// unhealthy spell, which only three passing probes in a row end; a host that
// does not answer twice, or a pod that is offline, leaves the model's state
// unknown ("unreachable"), never unhealthy. And when a spell has lasted long
// enough for the model to be restarted.
//
// Thread rule: a value owned by one watch, used on its thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "nbx/records/service_health.h"

namespace nbx {

// The causes a failed probe is put down to, from the container's state.
inline constexpr std::string_view kCauseExited = "模型服务已退出";
inline constexpr std::string_view kCauseRestarting = "模型服务正在重启";
inline constexpr std::string_view kCauseStarting = "模型服务正在启动";
inline constexpr std::string_view kCauseNoAnswer = "模型服务未通过健康检查";

// Passing probes in a row that end an unhealthy spell.
inline constexpr int kSpellEndingPasses = 3;
// Crashes in one spell from which on it is a crash loop.
inline constexpr int kCrashLoop = 3;
// How long a model that reloads after a crash is given before a restart.
inline constexpr std::chrono::minutes kReloadGrace{20};

// What one probe found.
struct Probe {
  enum class Outcome {
    Passed,      // the model listed its models
    Failed,      // the host answered, the pod is online, the model did not answer
    HostSilent,  // the host did not answer
    PodOffline,  // the host says the pod is offline
  };
  Outcome outcome = Outcome::Passed;
  // For a failure: why, one of the causes above.
  std::string_view cause;
  Time at;
};

// What a probe changed on the record beyond its time.
struct VerdictChange {
  ServiceVerdict verdict = ServiceVerdict::None;
  // The record's message for the new verdict.
  std::string message;
  // The one log line of a spell's beginning or end; empty: none.
  std::string logLine;
  // Since when the model has not answered; nullopt once it answers.
  std::optional<Time> unhealthySince;
  // The spell that ended lasted this long (a recovery).
  std::optional<std::chrono::nanoseconds> outage;
};

class ServiceVerdicts {
 public:
  // The verdicts of a watch that has not probed yet: "unknown".
  ServiceVerdicts() = default;

  // Takes one probe; the change to the record, or nullopt when the verdict
  // and message stay as they are.
  std::optional<VerdictChange> take(const Probe& probe);

  ServiceVerdict verdict() const { return verdict_; }

  // True when the open unhealthy spell has lasted `healAfter` (positive) at
  // `now`, unless the model reloads after a single crash or two: while the
  // cause reads kCauseStarting, fewer than kCrashLoop crashes were seen in
  // the spell and that startup is younger than kReloadGrace, no restart is
  // due. An unreachable model is never due.
  bool restartDue(const Time& now, std::chrono::nanoseconds healAfter) const;

 private:
  VerdictChange change(ServiceVerdict verdict, std::string message, std::string logLine = {});

  ServiceVerdict verdict_ = ServiceVerdict::Unknown;
  int failures_ = 0;  // failed probes in a row while the host answered
  int silent_ = 0;    // probes in a row the host did not answer
  int passes_ = 0;    // passing probes in a row inside a spell
  std::optional<Time> firstFailure_;   // of the failures in a row
  std::optional<Time> firstSilence_;   // of the silent probes in a row
  std::optional<Time> spellSince_;     // an unhealthy spell is open
  std::optional<Time> unreachableSince_;
  int crashes_ = 0;  // "exited" or "restarting" verdicts in the spell
  std::string_view cause_;
  std::optional<Time> startingSince_;  // the cause has read kCauseStarting since
};

}  // namespace nbx
