/*
 * Checks at compile time that the record store takes a Transition and refuses other callables, and
 * at run time that starting a service moves old settings to the current profile. The table test
 * applies one restart transition twice to each record, so it covers both the settled values and
 * the rule that a record already migrated logs no second migration. A last record differs from the
 * profile in its image alone.
 */
#include "nbx/records/transitions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>

#include "nbx/catalog/deployment_mode.h"
#include "nbx/records/record_store.h"

namespace nbx {
namespace {

// Only the named transitions change a stored record: any other change, a
// lambda or a function over the record, does not compile.
using AnyEdit = decltype([](DeploymentRecord& r) { r.Progress = 100; });
// Holds when both calls compile. The operands are never evaluated, so no store or open edit has to
// exist.
template <class Change>
concept UpdatesRecords = requires(RecordStore& state, RecordStore::Edit& edit,
                                  const Change& change) {
  state.updateRecord(std::string(), change);
  edit.commit(std::string(), change, OnWriteFailure::Keep);
};
static_assert(UpdatesRecords<Transition>);
static_assert(!UpdatesRecords<AnyEdit>);
static_assert(!UpdatesRecords<std::function<void(DeploymentRecord&)>>);
// The trait also counts a private constructor as not constructible, so outside code cannot wrap a
// lambda by hand either.
static_assert(!std::is_constructible_v<Transition, AnyEdit>);
static_assert(!std::is_default_constructible_v<Transition>);

// A start (and a retry) moves a record's settings to the current profile
// first, and logs that when it changed anything.
TEST(TransitionsTest, StartMovesLegacySettingsToTheCurrentProfile) {
  struct Case {
    std::string name;
    std::string mode;
    std::int64_t concurrency, maxConcurrency, contextLength;
    std::string wantMode;
    std::int64_t wantConcurrency, wantContext;
    bool wantChanged;
  };
  // A preset's concurrency of 0 becomes 1 for single-stream and 8 for multi-concurrency. In the
  // third row 4 is within 1..8 but still becomes 8, because that record allowed only one sequence.
  // A context length of 400000 falls back to 265000, while 130000 is kept.
  const std::vector<Case> cases = {
      {"preset single-stream", "single-stream", 0, 8, 0, "single-stream", 1, 265000, true},
      {"preset multi", "multi-concurrency", 0, 8, 0, "multi-concurrency", 8, 265000, true},
      {"one-sequence profile", "custom", 4, 1, 200000, "custom", 8, 200000, true},
      {"unknown mode", " fast ", 3, 8, 130000, "custom", 3, 130000, true},
      {"context out of range", "custom", 3, 8, 400000, "custom", 3, 265000, true},
      {"current", "custom", 3, 8, 200000, "custom", 3, 200000, false},
  };
  const Transition start = restartWithCurrentProfile(Time(), "key");
  const auto migrations = [](const DeploymentRecord& r) {
    // Counts whole-line matches instead of looking for one, so that a duplicate line fails the
    // test.
    return std::ranges::count(r.Logs, std::string(kMigratedOnStartLine), &DeploymentLog::Message);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeploymentRecord r{.Mode = c.mode,
                       .MaxNumSeqs = c.concurrency,
                       .Concurrency = c.concurrency,
                       .ContextLength = c.contextLength,
                       .MaxConcurrency = c.maxConcurrency,
                       .Image = runtimeImageReference()};
    start.apply(r);
    EXPECT_EQ(migrations(r), c.wantChanged ? 1 : 0);
    EXPECT_EQ(r.Mode, c.wantMode);
    EXPECT_EQ(r.Concurrency, c.wantConcurrency);
    EXPECT_EQ(r.MaxNumSeqs, c.wantConcurrency);
    EXPECT_EQ(r.MaxConcurrency, 8);
    EXPECT_EQ(r.ContextLength, c.wantContext);
    // Once migrated, the record is current.
    start.apply(r);
    EXPECT_EQ(migrations(r), c.wantChanged ? 1 : 0);
  }
  // Same settings as the "current" row, so only the image can cause this migration.
  DeploymentRecord otherImage{.Mode = "custom",
                              .MaxNumSeqs = 3,
                              .Concurrency = 3,
                              .ContextLength = 200000,
                              .MaxConcurrency = 8,
                              .Image = "elsewhere/image:1"};
  start.apply(otherImage);
  EXPECT_EQ(migrations(otherImage), 1);
  EXPECT_EQ(otherImage.Image, runtimeImageReference());
}

}  // namespace
}  // namespace nbx
