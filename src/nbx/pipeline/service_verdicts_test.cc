/*
 * Feeds scripted probe sequences to ServiceVerdicts and checks the verdicts, log lines, messages
 * and restart decisions that come out. A probe's index in its sequence is also its time, 30 s per
 * step, so the expected outages and limits can be worked out from the indices. Each table case
 * starts with a fresh object, because the verdicts depend on all the probes taken before.
 */
#include "nbx/pipeline/service_verdicts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nbx {
namespace {

using namespace std::chrono_literals;
using Outcome = Probe::Outcome;

// A probe every 30 s from a fixed start.
Time at(int n) {
  // The start is a constant, so no result depends on the real clock; at(3) minus at(1) is 60 s.
  return Time::fromSystem(std::chrono::system_clock::time_point(std::chrono::hours(490000)) +
                          n * 30s);
}

struct Step {
  Outcome outcome;
  std::string_view cause;
  // After the probe: the verdict, and the log line a change wrote ("" none,
  // "-" no change at all).
  ServiceVerdict want;
  std::string wantLine;
};

TEST(ServiceVerdictsTest, ProbesMakeVerdicts) {
  const ServiceVerdict healthy = ServiceVerdict::Healthy;
  const ServiceVerdict unhealthy = ServiceVerdict::Unhealthy;
  const ServiceVerdict unreachable = ServiceVerdict::Unreachable;
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The outages in the expected lines follow from the indices. A host silent at probes 1 and 2
  // that passes at 3 was away from 30 s to 90 s, hence 1m0s. Failures from probe 0 with the third
  // pass at probe 4 span 0 s to 120 s, hence 2m0s. In the last case the failure at probe 4 changes
  // the cause from restarting to exited, so a change is reported, but with an empty log line since
  // the spell was already open.
  const std::vector<Case> cases = {
      {"healthy, then unhealthy after two failed probes",
       {{Outcome::Passed, {}, healthy, ""},
        {Outcome::Failed, kCauseExited, healthy, "-"},
        {Outcome::Failed, kCauseExited, unhealthy, "模型服务无响应：模型服务已退出"}}},
      {"a transient host error changes nothing",
       {{Outcome::Passed, {}, healthy, ""},
        {Outcome::HostSilent, {}, healthy, "-"},
        {Outcome::Passed, {}, healthy, "-"},
        {Outcome::HostSilent, {}, healthy, "-"}}},
      {"a host silent twice: unreachable, then back",
       {{Outcome::Passed, {}, healthy, ""},
        {Outcome::HostSilent, {}, healthy, "-"},
        {Outcome::HostSilent, {}, unreachable, "无法连接算力舱，AI 模型状态未知"},
        {Outcome::Passed, {}, healthy, "模型服务已恢复（中断 1m0s）"}}},
      {"a pod offline: unreachable at once, never unhealthy",
       {{Outcome::Passed, {}, healthy, ""},
        {Outcome::PodOffline, {}, unreachable, "无法连接算力舱，AI 模型状态未知"},
        {Outcome::PodOffline, {}, unreachable, "-"}}},
      {"recovery after three passes, with its line",
       {{Outcome::Failed, kCauseNoAnswer, ServiceVerdict::Unknown, "-"},
        {Outcome::Failed, kCauseNoAnswer, unhealthy, "模型服务无响应：模型服务未通过健康检查"},
        {Outcome::Passed, {}, unhealthy, "-"},
        {Outcome::Passed, {}, unhealthy, "-"},
        {Outcome::Passed, {}, healthy, "模型服务已恢复（中断 2m0s）"}}},
      {"short healthy moments inside a spell do not end it",
       {{Outcome::Failed, kCauseExited, ServiceVerdict::Unknown, "-"},
        {Outcome::Failed, kCauseRestarting, unhealthy, "模型服务无响应：模型服务正在重启"},
        {Outcome::Passed, {}, unhealthy, "-"},
        {Outcome::Passed, {}, unhealthy, "-"},
        {Outcome::Failed, kCauseExited, unhealthy, ""},
        {Outcome::Passed, {}, unhealthy, "-"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceVerdicts verdicts;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      const std::optional<VerdictChange> change =
          verdicts.take({.outcome = step.outcome, .cause = step.cause, .at = at(int(i))});
      EXPECT_EQ(verdicts.verdict(), step.want);
      // The verdict above is checked even for a step that reports no change; the checks below need
      // a change to look into.
      if (step.wantLine == "-") {
        EXPECT_FALSE(change.has_value());
        continue;
      }
      // Stops the test here when there is no change, as the lines below dereference it.
      ASSERT_TRUE(change.has_value());
      EXPECT_EQ(change->logLine, step.wantLine);
      // Both unhealthy and unreachable carry a start time; a healthy change must carry none.
      EXPECT_EQ(change->unhealthySince.has_value(), step.want != healthy);
    }
  }
}

TEST(ServiceVerdictsTest, MessagesSayWhatTheRecordShows) {
  ServiceVerdicts verdicts;
  // The result is dropped because a first failure reports no change; it still sets the time the
  // spell is dated from.
  verdicts.take({.outcome = Outcome::Failed, .cause = kCauseStarting, .at = at(0)});
  const std::optional<VerdictChange> unhealthy =
      verdicts.take({.outcome = Outcome::Failed, .cause = kCauseStarting, .at = at(1)});
  ASSERT_TRUE(unhealthy.has_value());
  EXPECT_EQ(unhealthy->message, "AI 模型服务无响应：模型服务正在启动");
  // The second failure, at 30 s, opens the spell, yet the start is the first one's time.
  EXPECT_EQ(unhealthy->unhealthySince, at(0));
  const std::optional<VerdictChange> lost =
      verdicts.take({.outcome = Outcome::PodOffline, .at = at(2)});
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->message, "无法连接算力舱，AI 模型状态未知");
  EXPECT_EQ(lost->unhealthySince, at(0));  // the spell goes on while the pod is away
}

// The restart is due once the spell lasted the limit, but not while the model
// reloads after a crash or two; a crash loop is restarted; an unreachable
// model never.
TEST(ServiceVerdictsTest, ARestartIsDueAfterTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::pair<Outcome, std::string_view>> probes;  // 30 s apart
    // May lie before the last probe: the state then comes from all the probes, while the elapsed
    // times are measured to this one.
    int checkAt;  // the probe number the restart is asked at
    bool want;
  };
  const auto failing = [](std::string_view cause, int n) {
    return std::vector<std::pair<Outcome, std::string_view>>(n, {Outcome::Failed, cause});
  };
  // Two crash probes stay below kCrashLoop, so the loading after them counts as a reload, which
  // begins at probe 2. At probe 41 the spell is 1230 s old, past the 20 minutes, but the startup
  // is 1170 s old, within kReloadGrace, so no restart is due.
  std::vector<std::pair<Outcome, std::string_view>> oneCrashThenLoading = {
      {Outcome::Failed, kCauseExited}, {Outcome::Failed, kCauseRestarting}};
  for (int i = 0; i < 44; ++i) {
    oneCrashThenLoading.emplace_back(Outcome::Failed, kCauseStarting);
  }
  std::vector<std::pair<Outcome, std::string_view>> crashLoop;
  // Exits at probes 0, 3 and so on up to 45 make 16 crashes, well past kCrashLoop, and the last
  // cause reads exited, so the allowance for a reload does not apply.
  for (int i = 0; i < 46; ++i) {
    crashLoop.emplace_back(Outcome::Failed, i % 3 == 0 ? kCauseExited : kCauseStarting);
  }
  // Copied after the loop above has filled the sequence, so it holds 86 probes in the end. At
  // probe 85 the startup has lasted 83 steps, or 2490 s, which is beyond the grace.
  std::vector<std::pair<Outcome, std::string_view>> longReload = oneCrashThenLoading;
  for (int i = 0; i < 40; ++i) {
    longReload.emplace_back(Outcome::Failed, kCauseStarting);
  }
  // For the plain failures, probe 9 is 270 s into the spell and probe 41 is 1230 s, either side of
  // the 1200 s limit. The offline pod never opens a spell, so its 45 steps count for nothing.
  const std::vector<Case> cases = {
      {"not yet", failing(kCauseNoAnswer, 10), 9, false},
      {"a spell of 20 minutes", failing(kCauseNoAnswer, 42), 41, true},
      {"reloading after one crash", oneCrashThenLoading, 41, false},
      {"a reload older than 20 minutes", longReload, 85, true},
      {"a crash loop", crashLoop, 45, true},
      {"unreachable", std::vector<std::pair<Outcome, std::string_view>>(46, {Outcome::PodOffline, {}}),
       45, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceVerdicts verdicts;
    for (std::size_t i = 0; i < c.probes.size(); ++i) {
      verdicts.take({.outcome = c.probes[i].first, .cause = c.probes[i].second, .at = at(int(i))});
    }
    EXPECT_EQ(verdicts.restartDue(at(c.checkAt), 20min), c.want);
    // A limit of zero turns restarts off, even in the cases where one is due above.
    EXPECT_FALSE(verdicts.restartDue(at(c.checkAt), 0min));  // zero: never
  }
}

}  // namespace
}  // namespace nbx
