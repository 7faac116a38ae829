/*
 * Checks which startup statuses the sequencer shows, in what order and at what moment of a manual
 * clock. SequencerRun owns the clock, the cancel token and the sequencer, and its emit callback
 * records each status with the elapsed time. A call that has to wait runs on a second thread while
 * the test thread steps the clock through the expected waits, so dwells of seconds are checked to
 * the millisecond without passing in real time. The recorded timeline is then compared with a
 * written one. The last two tests need no sequencer: they check the functions that name a phase
 * and estimate its status.
 */
#include "nbx/progress/startup_sequencer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "support/clock_driver.h"

namespace nbx {
namespace {

using std::chrono::milliseconds;

// The expected times follow from this value: a run that shows "starting" at 0 can show the second
// phase at 2500, the third at 5000 and the fifth at 10000. Changing it means changing the
// timelines.
constexpr Clock::Duration kDwell = milliseconds(2500);
// How far before its end a dwell is checked to be still running.
constexpr Clock::Duration kTick = milliseconds(1);
// Real time after which a call that should have ended counts as stuck.
constexpr milliseconds kStuck = std::chrono::seconds(5);

// (stage, manual-clock milliseconds since the run began) of each shown status.
using Timeline = std::vector<std::pair<std::string, std::int64_t>>;

// The other fields keep their defaults; a test sets the ones its case is about.
HostServiceDeployStatus hostStatus(std::string_view stage) {
  HostServiceDeployStatus s;
  s.serviceId = "svc";
  s.stage = stage;
  return s;
}

// One sequencer on a manual clock, with an emit callback that records every
// status it is handed and the clock time it was handed at.
class SequencerRun {
 public:
  StartupPhaseSequencer& sequencer() { return sequencer_; }
  ManualClock& clock() { return clock_; }
  // Ends the token the sequencer waits on, which frees a call held in a dwell without moving the
  // clock.
  void cancel() { token_.second(); }
  void advance(Clock::Duration d) { clock_.advance(d); }

  // Relative to the clock's value at construction, so the tests need not know where a manual clock
  // begins.
  std::int64_t elapsedMs() const { return toMs(clock_.now() - start_); }

  // Returns a copy, so a test can look through it without holding the lock the emit callback
  // needs.
  std::vector<std::pair<HostServiceDeployStatus, std::int64_t>> shown() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return shown_;
  }

  Timeline timeline() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    Timeline out;
    for (const auto& [status, atMs] : shown_) {
      out.emplace_back(status.stage, atMs);
    }
    return out;
  }

  // Lets the call waiting on the clock through a wait of exactly `d`: the
  // wait must still be running one tick before its end.
  ::testing::AssertionResult passWait(Clock::Duration d) {
    // The call runs on another thread and may not have reached its wait yet. Advancing too soon
    // could let the dwell run out before the call ever waits.
    if (!clock_.waitForWaiters(1, kStuck)) {
      return ::testing::AssertionFailure() << "nothing waits on the clock";
    }
    // A wait of 2500 ms is passed in steps of 2499 and 1. One that is too short is caught by the
    // check between the steps; one that is too long leaves the call waiting, which shows in
    // drive() or in the timeline.
    clock_.advance(d - kTick);
    if (!clock_.waitForWaiters(1, kStuck)) {
      return ::testing::AssertionFailure() << "a wait ended before " << toMs(d) << " ms";
    }
    clock_.advance(kTick);
    return ::testing::AssertionSuccess();
  }

  // Runs `call` on its own thread and lets it through one clock wait per
  // entry of `waits`, each of exactly that length. When the call then still
  // waits, the test fails and the run is cancelled to free the call.
  template <class Call>
  auto drive(const std::vector<Clock::Duration>& waits, Call call) {
    // The async policy forces a real thread. Under the default policy the call could be deferred
    // until get(), and the first passWait would find nobody waiting.
    auto result = std::async(std::launch::async, std::move(call));
    for (const Clock::Duration wait : waits) {
      if (const ::testing::AssertionResult passed = passWait(wait); !passed) {
        ADD_FAILURE() << passed.message();
        // Stepping stops at the first failed wait, but the call is still collected below, so its
        // thread does not outlive the objects its lambda refers to.
        break;
      }
    }
    // This limit is in real time, since manual time moves only when the test moves it. Without the
    // cancel, get() below would block on a call that waits one dwell too many.
    if (result.wait_for(kStuck) != std::future_status::ready) {
      ADD_FAILURE() << "the call still waits after " << waits.size() << " waits";
      cancel();
    }
    return result.get();
  }

  // With no waits listed, the call has to return without anyone moving the clock, which is how the
  // tests prove that a status is shown at once.
  void publish(const HostServiceDeployStatus& status,
               const std::vector<Clock::Duration>& waits = {}) {
    drive(waits, [&] { sequencer_.Publish(status); });
  }
  bool finish(const std::vector<Clock::Duration>& waits) {
    return drive(waits, [&] { return sequencer_.Finish(); });
  }

 private:
  static std::int64_t toMs(Clock::Duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
  }

  // Runs with the sequencer's lock held, so mu_ is taken inside that lock. No method here may call
  // the sequencer while holding mu_, or the two locks could deadlock.
  void record(const HostServiceDeployStatus& status) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    shown_.emplace_back(status, elapsedMs());
  }

  // Members are built in this order and destroyed in reverse. The token needs the clock, and the
  // sequencer needs the token and calls back into mu_ and shown_, so it has to stay last.
  ManualClock clock_;
  const Clock::TimePoint start_ = clock_.now();
  const std::pair<Context, Context::CancelFn> token_ = Context::background(clock_).withCancel();
  Mutex mu_;
  std::vector<std::pair<HostServiceDeployStatus, std::int64_t>> shown_ GUARDED_BY(mu_);
  StartupPhaseSequencer sequencer_{token_.first, kDwell,
                                   [this](const HostServiceDeployStatus& s) { record(s); }};
};

// Jumps from the first phase to the fourth: the second call waits three dwells, two for the phases
// filled in and one for its own status.
TEST(StartupSequencerTest, JumpFillsInTheSkippedPhasesOneDwellApart) {
  SequencerRun run;
  HostServiceDeployStatus first = startupPhaseStatusFrom("starting", 0, {});
  first.serviceId = "svc";
  run.publish(first);  // the first phase of a run waits for nothing

  HostServiceDeployStatus host;
  host.stage = "compiling_kernels";
  host.progress = 40;
  host.message = "compiling graphs";
  // The filled-in statuses are expected to carry this start time, which shows that they are based
  // on the status that caused the jump. Its service id is left empty on purpose, so the id has to
  // come from the earlier status.
  host.startedAt = 1234;
  run.publish(host, {kDwell, kDwell, kDwell});

  EXPECT_EQ(run.timeline(), (Timeline{{"starting", 0},
                                      {"loading_weights", 2500},
                                      {"initializing_kv", 5000},
                                      {"compiling_kernels", 7500}}));
  const auto shown = run.shown();
  ASSERT_EQ(shown.size(), 4u);
  struct Synthetic {
    std::int64_t progress;
    std::string_view message;
  };
  // At 1 % of its phase, loading_weights is still at 80 % overall, the same value the clamp test
  // below expects for 0 %.
  const Synthetic synthetic[] = {{80, "加载AI模型权重"}, {88, "初始化 KV Cache"}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(shown[i + 1].first.stage);
    const HostServiceDeployStatus& s = shown[i + 1].first;
    EXPECT_EQ(s.progress, synthetic[i].progress);
    EXPECT_EQ(s.phaseProgress, 1);
    EXPECT_EQ(s.message, synthetic[i].message);
    EXPECT_EQ(s.status, "estimated");
    EXPECT_TRUE(s.aggregateProgress);
    EXPECT_TRUE(s.estimated);
    EXPECT_EQ(s.serviceId, "svc");  // remembered from the first status
    EXPECT_EQ(s.startedAt, 1234);
  }
  // The host's own status follows, with only the service id filled in.
  const HostServiceDeployStatus& last = shown[3].first;
  EXPECT_EQ(last.serviceId, "svc");
  // The host's 40 passes through unchanged, although the synthetic status before it stood at 88;
  // nothing here recomputes a real status.
  EXPECT_EQ(last.progress, 40);
  EXPECT_FALSE(last.aggregateProgress);
  EXPECT_EQ(last.message, "compiling graphs");
}

// Whatever order the phases arrive in, they are shown in the fixed order,
// each one dwell after the previous, and nothing goes back.
TEST(StartupSequencerTest, PhasesComeOutInOrderEachHeldForTheDwell) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> stages;  // published in this order
    Timeline want;
  };
  // Filling in begins at "starting" even when the first status names a later phase. In "earlier
  // phases dropped" the late loading_weights and starting leave no trace, while the second
  // initializing_kv repeats the phase on show and comes through at the same 5000.
  const Case cases[] = {
      {"in order",
       {"starting", "loading_weights", "initializing_kv", "compiling_kernels", "health_check"},
       {{"starting", 0},
        {"loading_weights", 2500},
        {"initializing_kv", 5000},
        {"compiling_kernels", 7500},
        {"health_check", 10000}}},
      {"jump from the first to the last",
       {"starting", "health_check"},
       {{"starting", 0},
        {"loading_weights", 2500},
        {"initializing_kv", 5000},
        {"compiling_kernels", 7500},
        {"health_check", 10000}}},
      {"first status past starting",
       {"initializing_kv"},
       {{"starting", 0}, {"loading_weights", 2500}, {"initializing_kv", 5000}}},
      {"earlier phases dropped",
       {"starting", "initializing_kv", "loading_weights", "starting", "initializing_kv"},
       {{"starting", 0},
        {"loading_weights", 2500},
        {"initializing_kv", 5000},
        {"initializing_kv", 5000}}},
      {"flapping between two phases",
       {"starting", "loading_weights", "starting", "loading_weights", "initializing_kv"},
       {{"starting", 0},
        {"loading_weights", 2500},
        {"loading_weights", 2500},
        {"initializing_kv", 5000}}},
      {"odd spelling, and Ready as the health check",
       {" STARTING ", "Loading_Weights\t", "Ready"},
       {{"starting", 0},
        {"loading_weights", 2500},
        {"initializing_kv", 5000},
        {"compiling_kernels", 7500},
        {"health_check", 10000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequencerRun run;
    for (const std::string_view stage : c.stages) {
      testing::runOnManualClock(run.clock(), kDwell,
                                [&] { run.sequencer().Publish(hostStatus(stage)); });
    }
    EXPECT_EQ(run.timeline(), c.want);
    // No wait beyond the last phase shown.
    EXPECT_EQ(run.elapsedMs(), c.want.back().second);
  }
}

// With "loading_weights" first shown at 2500 and repeated at 3500, the next phase is due at 2500 +
// 2500 = 5000. Had the repeat restarted the dwell, it would come at 6000.
TEST(StartupSequencerTest, RepeatOfTheShownPhasePassesAtOnceWithoutRestartingTheDwell) {
  SequencerRun run;
  run.publish(hostStatus("starting"));
  run.publish(hostStatus("loading_weights"), {kDwell});
  run.advance(milliseconds(1000));
  HostServiceDeployStatus again = hostStatus("loading_weights");
  again.progress = 40;
  run.publish(again);
  // The dwell still runs from the first "loading_weights": 1.5 s are left.
  run.publish(hostStatus("initializing_kv"), {milliseconds(1500)});

  EXPECT_EQ(run.timeline(), (Timeline{{"starting", 0},
                                      {"loading_weights", 2500},
                                      {"loading_weights", 3500},
                                      {"initializing_kv", 5000}}));
  // The repeat is forwarded with its new progress, not swallowed as a duplicate.
  EXPECT_EQ(run.shown()[2].first.progress, 40);
}

TEST(StartupSequencerTest, StatusesOutsideThePhasesPassAtOnceAndLeaveThePhase) {
  struct Case {
    std::string_view name, stage, status, message;
  };
  // A completed service stands for the health check, but with a failed status it names no phase
  // and must not set off any filling in. " Cancelled " keeps its blanks and capital in the
  // timeline, because a status outside the phases is passed on as it came.
  const Case cases[] = {
      {"image pull", "pulling", "", "Pulling fs layer"},
      {"failed status", "", "failed", "out of memory"},
      {"failed completion", "completed", "failed", ""},
      {"cancelled stage", " Cancelled ", "", ""},
      {"unlisted stage", "deploying", "running", "creating container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequencerRun run;
    run.publish(hostStatus("starting"));
    run.advance(milliseconds(1000));
    HostServiceDeployStatus other = hostStatus(c.stage);
    other.status = c.status;
    other.message = c.message;
    run.publish(other);
    // "starting" is still the shown phase, and its dwell still runs from 0.
    run.publish(hostStatus("starting"));
    run.publish(hostStatus("loading_weights"), {milliseconds(1500)});

    EXPECT_EQ(run.timeline(), (Timeline{{"starting", 0},
                                        {std::string(c.stage), 1000},
                                        {"starting", 1000},
                                        {"loading_weights", 2500}}));
    const auto shown = run.shown();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[1].first.status, c.status);
    EXPECT_EQ(shown[1].first.message, c.message);
  }
}

TEST(StartupSequencerTest, FinishShowsTheRemainingPhasesAndHoldsTheLast) {
  SequencerRun run;
  run.publish(hostStatus("starting"));
  run.publish(hostStatus("loading_weights"), {kDwell});

  // One wait comes before each of the three phases left, and the fourth holds "health_check" from
  // 10000 to 12500.
  EXPECT_TRUE(run.finish({kDwell, kDwell, kDwell, kDwell}));

  EXPECT_EQ(run.timeline(), (Timeline{{"starting", 0},
                                      {"loading_weights", 2500},
                                      {"initializing_kv", 5000},
                                      {"compiling_kernels", 7500},
                                      {"health_check", 10000}}));
  EXPECT_EQ(run.elapsedMs(), 12500);  // four dwells after "loading_weights"
  const HostServiceDeployStatus last = run.shown().back().first;
  // Finish estimates its last phase as fully done, yet the overall percent stops at 99.
  EXPECT_EQ(last.progress, 99);
  EXPECT_EQ(last.phaseProgress, 100);
  EXPECT_EQ(last.message, "等待模型服务健康检查");
  EXPECT_EQ(last.serviceId, "svc");
}

TEST(StartupSequencerTest, CancelDuringAWaitEndsTheCallWithNothingMoreShown) {
  struct Case {
    std::string_view name;
    bool finish;  // else a Publish of "compiling_kernels"
    // Waits let through in full before the cancel hits the next one. With 2, a publish of
    // "compiling_kernels" has shown both filled-in phases and is waiting to show its own.
    int dwellsBeforeCancel;
    Timeline want;
  };
  const Case cases[] = {
      {"publish, first filled-in phase", false, 0, {{"starting", 0}}},
      {"publish, the published phase",
       false,
       2,
       {{"starting", 0}, {"loading_weights", 2500}, {"initializing_kv", 5000}}},
      {"finish, first remaining phase", true, 0, {{"starting", 0}}},
      {"finish, before the health check",
       true,
       3,
       {{"starting", 0},
        {"loading_weights", 2500},
        {"initializing_kv", 5000},
        {"compiling_kernels", 7500}}},
      {"finish, holding the health check",
       true,
       4,
       {{"starting", 0},
        {"loading_weights", 2500},
        {"initializing_kv", 5000},
        {"compiling_kernels", 7500},
        {"health_check", 10000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequencerRun run;
    run.publish(hostStatus("starting"));
    // Started by hand because drive() expects the call to end after its listed waits, while here
    // one more wait must be running when the cancel comes.
    auto call = std::async(std::launch::async, [&] {
      if (c.finish) {
        return run.sequencer().Finish();
      }
      run.sequencer().Publish(hostStatus("compiling_kernels"));
      // Publish has no result; the value only gives both branches the same return type and is not
      // checked.
      return false;
    });
    for (int i = 0; i < c.dwellsBeforeCancel; ++i) {
      EXPECT_TRUE(run.passWait(kDwell));
    }
    // Makes sure the call is inside the wait that is to be cut short; an earlier cancel would test
    // a different moment.
    EXPECT_TRUE(run.clock().waitForWaiters(1, kStuck));
    run.cancel();
    // The cancelled wait ends with no time passing.
    EXPECT_EQ(call.wait_for(kStuck), std::future_status::ready);
    const bool finished = call.get();
    if (c.finish) {
      // Also false in the last case, where "health_check" was shown but not held for its full
      // dwell.
      EXPECT_FALSE(finished);
    }
    EXPECT_EQ(run.timeline(), c.want);
  }
}

TEST(StartupSequencerTest, WithoutEmitDoesNothing) {
  ManualClock clock;
  StartupPhaseSequencer sequencer(Context::background(clock), kDwell, nullptr);
  // Nobody moves this clock, so a Publish that waited for even one dwell would hang here. Finish
  // reports true because no token fired.
  sequencer.Publish(hostStatus("health_check"));
  EXPECT_TRUE(sequencer.Finish());
}

TEST(StartupSequencerTest, SequencedStageOfAStatus) {
  struct Case {
    std::string_view stage, status, message, layer, want;
  };
  // Blanks and letter case do not matter in the stage or the status. A failed status beats "ready"
  // but not a phase word, and when stage and status decide nothing, words in the message or the
  // current layer can name the phase.
  const Case cases[] = {
      {" Loading_Weights ", "", "", "", "loading_weights"},
      {"starting", "", "", "", "starting"},
      {"compiling_kernels", "failed", "", "", "compiling_kernels"},  // the phase word decides
      {"", "failed", "", "", ""},
      {"ready", " Error ", "", "", ""},  // a failure before readiness
      {"Cancelled", "", "", "", ""},
      {"Ready", "", "", "", "health_check"},
      {"waiting", "", "", "", "health_check"},
      {"succeeded", "", "", "", "health_check"},
      {"", "Completed", "", "", "health_check"},
      {"pulling", "", "Pulling fs layer", "", ""},
      {"", "running", "Loading safetensors checkpoint", "", "loading_weights"},
      {"", "", "", "KV cache", "initializing_kv"},
      {"", "", "Triton autotune", "", "compiling_kernels"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "stage \"" << c.stage << "\" status \"" << c.status << "\" message \""
                 << c.message << "\" layer \"" << c.layer << "\"");
    HostServiceDeployStatus s;
    s.stage = c.stage;
    s.status = c.status;
    s.message = c.message;
    s.currentLayer = c.layer;
    EXPECT_EQ(sequencedStartupStage(s), c.want);
  }
}

TEST(StartupSequencerTest, PhaseStatusClampsThePhaseAndCapsTheOverallPercent) {
  struct Case {
    std::string_view stage;
    std::int64_t phase;
    std::int64_t wantProgress, wantPhase;
    std::string_view wantMessage;
  };
  // A phase of -5 counts as 0 and 150 as 100. "deploying" keeps its own name but gets the percent
  // and the message of the starting phase.
  const Case cases[] = {
      {"loading_weights", -5, 80, 0, "加载AI模型权重"},
      {"compiling_kernels", 150, 97, 100, "编译 CUDA 内核"},
      {"health_check", 100, 99, 100, "等待模型服务健康检查"},
      {"deploying", 50, 76, 50, "启动AI模型"},  // any other word: the starting window
  };
  // Of this base only the service id and the start time may survive; the progress of 13, the
  // current of 5 and the error text must not reach the new status.
  HostServiceDeployStatus base = hostStatus("ignored");
  base.startedAt = 77;
  base.progress = 13;
  base.current = 5;
  base.error = "boom";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    const HostServiceDeployStatus s = startupPhaseStatusFrom(c.stage, c.phase, base);
    EXPECT_EQ(s.stage, c.stage);
    EXPECT_EQ(s.progress, c.wantProgress);
    EXPECT_EQ(s.phaseProgress, c.wantPhase);
    EXPECT_EQ(s.message, c.wantMessage);
    EXPECT_EQ(s.status, "estimated");
    EXPECT_TRUE(s.aggregateProgress && s.estimated);
    EXPECT_EQ(s.serviceId, "svc");
    EXPECT_EQ(s.startedAt, 77);
    EXPECT_EQ(s.current, 0);
    EXPECT_EQ(s.error, "");
  }
}

}  // namespace
}  // namespace nbx
