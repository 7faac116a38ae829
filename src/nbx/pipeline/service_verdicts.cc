/*
 * Turns a stream of probe results into verdict changes for a deployment's record and decides when
 * a failing model is due for a restart. take() updates counts and start times kept between calls,
 * and whatever it reports has gone through change(), which stores the new verdict. restartDue()
 * changes nothing and reads the same state, so it answers for the probes taken so far. Probes must
 * come in time order, since outages are differences between their times.
 */
#include "nbx/pipeline/service_verdicts.h"

#include <fmt/core.h>

#include <utility>

#include "base/text.h"

namespace nbx {

namespace {

constexpr std::string_view kHealthyMessage = "部署成功";
constexpr std::string_view kUnreachableMessage = "无法连接算力舱，AI 模型状态未知";

bool isCrash(std::string_view cause) { return cause == kCauseExited || cause == kCauseRestarting; }

std::chrono::nanoseconds between(const Time& earlier, const Time& later) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(later.secondsSince(earlier)));
}

std::string unhealthyMessage(std::string_view cause) {
  return fmt::format("AI 模型服务无响应：{}", cause);
}

std::string recoveryLine(std::chrono::nanoseconds outage) {
  return fmt::format("模型服务已恢复（中断 {}）",
                     formatDuration(std::chrono::duration_cast<std::chrono::seconds>(outage)));
}

}  // namespace

// Callers set spellSince_ or unreachableSince_ before this call, because unhealthySince is copied
// from them here; a healthy change leaves it empty.
VerdictChange ServiceVerdicts::change(ServiceVerdict verdict, std::string message,
                                      std::string logLine) {
  verdict_ = verdict;
  VerdictChange out{.verdict = verdict, .message = std::move(message), .logLine = std::move(logLine)};
  if (verdict == ServiceVerdict::Unhealthy) {
    out.unhealthySince = spellSince_;
  } else if (verdict == ServiceVerdict::Unreachable) {
    out.unhealthySince = unreachableSince_;
  }
  return out;
}

std::optional<VerdictChange> ServiceVerdicts::take(const Probe& probe) {
  switch (probe.outcome) {
    case Probe::Outcome::Passed: {
      failures_ = 0;
      firstFailure_.reset();
      silent_ = 0;
      firstSilence_.reset();
      if (spellSince_) {
        // A short healthy moment inside a crash loop does not end the spell.
        if (++passes_ < kSpellEndingPasses) {
          // The host is back but the spell is still open, so the record returns to unhealthy with
          // the last known cause and no log line.
          if (verdict_ == ServiceVerdict::Unreachable) {
            return change(ServiceVerdict::Unhealthy, unhealthyMessage(cause_));
          }
          return std::nullopt;
        }
        // Taken before the resets below wipe the start: failures at 0 s and 30 s, then passes at
        // 60, 90 and 120 s, give an outage of 2 minutes.
        const std::chrono::nanoseconds outage = between(*spellSince_, probe.at);
        spellSince_.reset();
        unreachableSince_.reset();
        passes_ = 0;
        crashes_ = 0;
        cause_ = {};
        startingSince_.reset();
        VerdictChange recovered =
            change(ServiceVerdict::Healthy, std::string(kHealthyMessage), recoveryLine(outage));
        recovered.outage = outage;
        return recovered;
      }
      // A lone crash that opened no spell must not count towards a later one.
      crashes_ = 0;
      if (verdict_ == ServiceVerdict::Unreachable) {
        const std::chrono::nanoseconds outage = between(*unreachableSince_, probe.at);
        unreachableSince_.reset();
        VerdictChange recovered =
            change(ServiceVerdict::Healthy, std::string(kHealthyMessage), recoveryLine(outage));
        recovered.outage = outage;
        return recovered;
      }
      if (verdict_ == ServiceVerdict::Unknown) {
        return change(ServiceVerdict::Healthy, std::string(kHealthyMessage));
      }
      return std::nullopt;
    }
    case Probe::Outcome::Failed: {
      silent_ = 0;
      firstSilence_.reset();
      passes_ = 0;
      if (!firstFailure_) {
        firstFailure_ = probe.at;
      }
      ++failures_;
      // Counts probes that saw a crash, not crashes: one exit seen first as exited and then as
      // restarting counts 2.
      if (isCrash(probe.cause)) {
        ++crashes_;
      }
      if (probe.cause != kCauseStarting) {
        startingSince_.reset();
      } else if (!startingSince_) {
        startingSince_ = probe.at;
      }
      const bool causeChanged = probe.cause != cause_;
      // cause_ is a view, so the text behind probe.cause must outlive this object, as the kCause
      // constants do.
      cause_ = probe.cause;
      if (spellSince_) {
        // The spell goes on: its message follows the cause, without a log line.
        if (verdict_ != ServiceVerdict::Unhealthy || causeChanged) {
          return change(ServiceVerdict::Unhealthy, unhealthyMessage(cause_));
        }
        return std::nullopt;
      }
      if (failures_ < 2) {
        return std::nullopt;  // once changes nothing
      }
      // Dated from the first failure, not the second that proves it: failures at 0 s and 30 s open
      // a spell since 0 s, and restartDue() counts from there.
      spellSince_ = firstFailure_;
      unreachableSince_.reset();
      return change(ServiceVerdict::Unhealthy, unhealthyMessage(cause_),
                    fmt::format("模型服务无响应：{}", cause_));
    }
    case Probe::Outcome::HostSilent:
    case Probe::Outcome::PodOffline: {
      if (!firstSilence_) {
        firstSilence_ = probe.at;
      }
      ++silent_;
      const bool offline = probe.outcome == Probe::Outcome::PodOffline;
      if (verdict_ == ServiceVerdict::Unreachable || (!offline && silent_ < 2)) {
        return std::nullopt;  // a transient host error changes nothing
      }
      // Once unreachable, two new failures are needed to open a spell; a spell already open is
      // left as it is.
      failures_ = 0;
      firstFailure_.reset();
      // Inside a spell its own start is kept, so the time on the record does not jump forward when
      // the host goes away.
      unreachableSince_ = spellSince_ ? *spellSince_ : *firstSilence_;
      return change(ServiceVerdict::Unreachable, std::string(kUnreachableMessage),
                    std::string(kUnreachableMessage));
    }
  }
  return std::nullopt;
}

bool ServiceVerdicts::restartDue(const Time& now, std::chrono::nanoseconds healAfter) const {
  if (!spellSince_ || verdict_ != ServiceVerdict::Unhealthy ||
      healAfter <= std::chrono::nanoseconds::zero() || between(*spellSince_, now) < healAfter) {
    return false;
  }
  // With a spell since 0 s, two crashes, startup since 60 s and a limit of 20 minutes, the restart
  // still waits at 1230 s, when the startup is 1170 s old, and is due at 1260 s, when it is 1200 s
  // old.
  const bool reloading = cause_ == kCauseStarting && crashes_ < kCrashLoop && startingSince_ &&
                         between(*startingSince_, now) < kReloadGrace;
  return !reloading;
}

}  // namespace nbx
