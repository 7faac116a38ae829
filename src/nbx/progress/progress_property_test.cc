// Random sequences of preparation snapshots and host service statuses,
// mapped onto a running deployment's record the way the deployment run does
// it: the record's progress bar never goes down, its stage never moves back,
// and it stays below 100 until the deployment completes.

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "nbx/bridge/records.h"
#include "nbx/catalog/runtime_image.h"
#include "nbx/pipeline/image_preparation.h"
#include "nbx/progress/aggregation.h"
#include "nbx/catalog/artifact_progress.h"
#include "nbx/records/record_store.h"
#include "nbx/records/record.h"
#include "nbx/records/transitions.h"
#include "support/state_peer.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Overrides the fixed seed, to repeat a failure another seed found.
constexpr const char* kSeedVariable = "NBX_PROGRESS_PROPERTY_SEED";
constexpr std::uint64_t kDefaultSeed = 20260101;
// 150 runs of 20 updates make 3000 record writes, so raising either number lengthens the test
// directly.
constexpr int kRuns = 150;
constexpr int kUpdatesPerRun = 20;
constexpr std::string_view kRecordID = "dep-1";

// Every phase word of the overall scale except "stopping", plus one it does
// not list. The record store lets "stopping" move the stage back on purpose
// (a failed start stopping the service); no preparation step reports it.
constexpr std::string_view kArtifactPhases[] = {
    "",           "checking",     "queued",          "downloading",     "verifying",
    "downloaded", "transferring", "loading",         "prepare",         "pulling",
    "starting",   "deploying",    "loading_weights", "initializing_kv", "compiling_kernels",
    "waiting",    "health_check", "completed",       "succeeded",       "failed",
    "canceled",   "extracting"};
// Words outside the startup stages, such as "ready" and "failed", are included because a host may
// report them and the record must still not move back.
constexpr std::string_view kServiceStages[] = {"",
                                               "pulling",
                                               "prepare",
                                               "starting",
                                               "deploying",
                                               "loading_weights",
                                               "initializing_kv",
                                               "compiling_kernels",
                                               "waiting",
                                               "health_check",
                                               "completed",
                                               "failed",
                                               "canceled",
                                               "ready"};
// Failure words are drawn too: applying such a status only updates the display, and the test
// expects the record to remain deploying.
constexpr std::string_view kServiceStatuses[] = {"",       "running", "estimated", "complete",
                                                 "failed", "error",   "canceled"};
// Texts are combined freely with stages, so a hint may contradict the stage word or stand alone
// beside an empty one.
constexpr std::string_view kMessages[] = {"",
                                          "Loading weights",
                                          "KV cache",
                                          "compiling CUDA graphs",
                                          "waiting for health check",
                                          "pulling image",
                                          "starting server",
                                          "加载权重",
                                          "初始化",
                                          "编译",
                                          "健康",
                                          "creating container"};

// An unset variable gives the default seed. A malformed one fails the test but still runs it with
// the default, so a typing error cannot pass for a repeated run.
std::uint64_t propertySeed() {
  const char* text = std::getenv(kSeedVariable);
  if (text == nullptr) {
    return kDefaultSeed;
  }
  const std::string_view digits(text);
  std::uint64_t seed = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seed);
  // Parsing stops at the first non-digit without an error, so "12x" is caught only by the end
  // check; an empty text, a minus sign or a number beyond 64 bits sets the error.
  if (error != std::errc() || end != digits.data() + digits.size()) {
    ADD_FAILURE() << kSeedVariable << " is not a number: " << digits;
    return kDefaultSeed;
  }
  return seed;
}

// Every update writes and syncs the record file; on a memory file system,
// where there is one, a few thousand updates take well under a second.
std::unique_ptr<TempDir> recordDir() {
  if (::access("/dev/shm", W_OK) == 0) {
    // The override must last until the directory exists; as a local, it is destroyed only after
    // the return value has been built.
    const ScopedEnv onMemory("TMPDIR", "/dev/shm");
    return std::make_unique<TempDir>();
  }
  return std::make_unique<TempDir>();
}

// Draws all inputs from one engine, so a seed fixes the whole sequence. Adding, removing or
// reordering a draw changes every later input, and a seed noted earlier then no longer repeats its
// failure. The distribution's algorithm is left to the standard library, so another library may
// also give other inputs.
class Inputs {
 public:
  explicit Inputs(std::uint64_t seed) : random_(seed) {}

  bool coin() { return between(0, 1) == 1; }

  ArtifactProgress snapshot() {
    ArtifactProgress p;
    p.Phase = oddlySpelled(pick(kArtifactPhases));
    // Reaches past both ends of 0–100 to exercise the clamps.
    p.Progress = between(-20, 130);
    // Current and total are drawn independently, so current may exceed the total, and either may
    // be zero, negative or the 64-bit maximum.
    p.Transfer.CurrentBytes = byteCount();
    p.Transfer.TotalBytes = byteCount();
    p.Transfer.SpeedBytesPerSecond = byteCount();
    p.Transfer.ETASeconds = between(-1, 600);
    p.Transfer.Estimated = coin();
    p.ImageLoaded = coin();
    p.Message = pick(kMessages);
    return p;
  }

  HostServiceDeployStatus serviceStatus() {
    HostServiceDeployStatus s;
    s.serviceId = coin() ? "svc" : "";
    // Half the words are exact, and oddlySpelled leaves a quarter of the rest alone, so at least
    // five in eight keep their spelling.
    s.stage = coin() ? std::string(pick(kServiceStages)) : oddlySpelled(pick(kServiceStages));
    s.status = pick(kServiceStatuses);
    s.message = pick(kMessages);
    s.currentLayer = coin() ? "" : "layer 3/7";
    s.progress = between(-20, 130);
    s.phaseProgress = between(-10, 120);
    s.aggregateProgress = coin();
    s.estimated = coin();
    s.current = byteCount();
    s.total = byteCount();
    return s;
  }

 private:
  // Both ends are included, and `low` must not exceed `high`.
  std::int64_t between(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
  }

  template <std::size_t N>
  std::string_view pick(const std::string_view (&words)[N]) {
    // The last index is N - 1 because the range includes its upper end; N comes from the array, so
    // tables can grow without a change here.
    return words[between(0, N - 1)];
  }

  // The word as a host might send it: in another letter case, with blanks.
  std::string oddlySpelled(std::string_view word) {
    std::string out(word);
    switch (between(0, 3)) {
      case 0:
        break;
      case 1:
        for (char& ch : out) {
          // std::toupper is undefined for negative values, hence the cast through unsigned char.
          ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        break;
      case 2:
        if (!out.empty()) {
          out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
        }
        break;
      case 3:
        // An empty word becomes blanks only, which must be treated like an empty one after
        // trimming.
        out = " " + out + "\t";
        break;
    }
    return out;
  }

  // Five kinds with equal chances: negative, zero, small, large and the maximum, whose product
  // with 100 does not fit in 64 bits.
  std::int64_t byteCount() {
    switch (between(0, 4)) {
      case 0:
        return -1;
      case 1:
        return 0;
      case 2:
        return between(1, 4096);
      case 3:
        return between(1, 1'000'000'000'000);
      default:
        return std::numeric_limits<std::int64_t>::max();
    }
  }

  std::mt19937_64 random_;
};

// The deployment run's progress callback for the image preparation.
bool applySnapshot(RecordStore& state, const RuntimeImageDescriptor& image,
                   const ArtifactProgress& raw) {
  return showPreparationSnapshot(state, std::string(kRecordID), image, raw);
}

// The deployment run's callback for the statuses the startup sequencer lets
// through.
bool applyServiceStatus(RecordStore& state, const HostServiceDeployStatus& s) {
  const StageProgress shown = deploymentServiceStageMessage(s);
  // Counts are real only with a total of at least 1 and a current of at least 0: 0 of 1 is real, 3
  // of 0 is estimated. The raw counts are passed on below beside the mapped stage.
  const bool estimated = s.estimated || s.total < 1 || s.current < 0 || s.status == "estimated";
  return state.updateRecord(std::string(kRecordID),
                            showStartup(shown, s.current, s.total, estimated));
}

// Serves both as the stored record and as the first `before`, so the first update is compared with
// the same starting values.
DeploymentRecord queuedDeployment() {
  DeploymentRecord r;
  r.ID = std::string(kRecordID);
  r.UserID = "user";
  r.Status = DeploymentStatus::Deploying;
  r.Stage = "queued";
  r.Message = "等待部署";
  return r;
}

std::string describe(const ArtifactProgress& p) {
  return fmt::format(
      "snapshot {{phase \"{}\", progress {}, bytes {}/{}, estimated {}, image loaded {}}}", p.Phase,
      p.Progress, p.Transfer.CurrentBytes, p.Transfer.TotalBytes, p.Transfer.Estimated,
      p.ImageLoaded);
}

std::string describe(const HostServiceDeployStatus& s) {
  return "service status " + json::encode(s);
}

TEST(ProgressPropertyTest, RunningRecordNeverGoesBackAndStaysBelowCompletion) {
  const std::uint64_t seed = propertySeed();
  SCOPED_TRACE(::testing::Message()
               << "seed " << seed << " (" << kSeedVariable << " repeats a run)");
  Inputs inputs(seed);
  const std::unique_ptr<TempDir> dir = recordDir();
  // The clock, the run registry and the directory are declared before the store, so they are
  // destroyed after it.
  const ManualClock clock;  // log and elapsed-time stamps
  RunRegistry runs;
  auto opened = RecordStore::open((dir->path() / "deployments.json").string(), "key", clock, runs);
  // Stops the test here, since the next line would dereference a result that holds no store.
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  RecordStore& state = **opened;
  // The size exceeds 32 bits, so a narrowed byte count would show.
  const RuntimeImageDescriptor image{.name = "runtime-image.tar", .size = 7'000'000'000};

  // Property → the first update that broke it, so one failure reads clearly
  // and does not hide another property's.
  std::map<std::string_view, std::string> broken;
  for (int run = 0; run < kRuns; ++run) {
    // Runs share one record ID, so the stored record has to be back at its queued state before the
    // first comparison.
    testing::insertRecord(state, queuedDeployment());
    DeploymentRecord before = queuedDeployment();
    for (int update = 0; update < kUpdatesPerRun; ++update) {
      std::string input;
      bool applied = false;
      if (inputs.coin()) {
        const ArtifactProgress snapshot = inputs.snapshot();
        input = describe(snapshot);
        applied = applySnapshot(state, image, snapshot);
      } else {
        const HostServiceDeployStatus status = inputs.serviceStatus();
        input = describe(status);
        applied = applyServiceStatus(state, status);
      }
      // Reads the record back from the store, so the checks see what was stored and not merely
      // what the mapping returned.
      const std::optional<DeploymentRecord> after =
          testing::storedRecord(state, std::string(kRecordID));
      ASSERT_TRUE(after.has_value());
      const auto check = [&](std::string_view property, bool holds) {
        // Only the first break of each property is kept; the map's keys are views of string
        // literals and stay valid until the report.
        if (!holds && !broken.contains(property)) {
          broken.emplace(
              property,
              fmt::format("run {} update {}: {} moved progress {} -> {}, phase {} -> "
                          "{}, stage \"{}\" -> \"{}\"",
                          run, update, input, before.Progress, after->Progress,
                          before.PhaseProgress, after->PhaseProgress, before.Stage, after->Stage));
        }
      };
      check("the update applies and the record keeps running",
            applied && after->Status == DeploymentStatus::Deploying);
      check("progress never decreases", after->Progress >= before.Progress);
      // Ranks are compared, not words, so a change between stages of equal rank passes.
      check("stage rank never decreases",
            deploymentStageRank(after->Stage) >= deploymentStageRank(before.Stage));
      check("progress stays within 0..99", after->Progress >= 0 && after->Progress <= 99);
      // Only the range is checked, because the phase percent may fall when the stage advances:
      // weights at 100 and KV at 0 both stand at 88 overall.
      check("phase progress stays within 0..100",
            after->PhaseProgress >= 0 && after->PhaseProgress <= 100);
      // The next update is compared with this one even after a break, so later checks measure
      // single steps.
      before = *after;
    }
  }
  for (const auto& [property, where] : broken) {
    ADD_FAILURE() << property << " fails at " << where;
  }
}

}  // namespace
}  // namespace nbx
