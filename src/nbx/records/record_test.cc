/*
 * Tests the rules that work on a record or a text alone, without a store, a file or a lock.
 * Transitions are built by noteStep or noteLine and applied directly to a local record, so the
 * store's guards play no part. The same identifier replacement runs through several tests: first
 * on bare strings, then in composed log lines, then in a cloned record and its JSON.
 */
#include "nbx/records/record.h"

#include <gtest/gtest.h>

#include <set>

#include "nbx/catalog/public_text.h"
#include "nbx/records/transitions.h"

namespace nbx {
namespace {

// An identifier is replaced only where its neighbours do not make it part of a longer name or
// path. Spaces, a following colon and Chinese characters leave it standing alone; a letter, slash,
// backslash, hyphen, underscore or following dot does not. Case matters too, so the upper-case
// form is left as it is.
TEST(PublicTextTest, ReplacesOnlyStandaloneIdentifiers) {
  struct Case {
    std::string_view input, want;
  };
  const Case cases[] = {
      {"stop tavu52-brisk-origin now", "stop Tavu 5.2 Brisk now"},
      {"tavu52-brisk-origin", "Tavu 5.2 Brisk"},
      {"停止tavu52-brisk-origin服务", "停止Tavu 5.2 Brisk服务"},
      {"service tavu52-brisk-origin: exited", "service Tavu 5.2 Brisk: exited"},
      {"model tavu-5.2-brisk and tavu52-brisk-origin", "model Tavu 5.2 Brisk and Tavu 5.2 Brisk"},
      {"/data/tavu52-brisk-origin/x", "/data/tavu52-brisk-origin/x"},
      {"C:\\tavu52-brisk-origin", "C:\\tavu52-brisk-origin"},
      {"tavu52-brisk-origin.tar", "tavu52-brisk-origin.tar"},
      {"tavu52-brisk-origin-2", "tavu52-brisk-origin-2"},
      {"xtavu52-brisk-origin", "xtavu52-brisk-origin"},
      {"tavu-5.2-brisk_v2 tavu-5.2-brisk", "tavu-5.2-brisk_v2 Tavu 5.2 Brisk"},
      {"TAVU52-BRISK-ORIGIN", "TAVU52-BRISK-ORIGIN"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(publicServiceText(c.input), c.want);
  }
  // The match at 0 is followed by an "a" and the match at 2 is preceded by one, so both are
  // refused.
  EXPECT_EQ(replacePublicIdentifier("aaaa", "aa", "b"),
            "aaaa");  // occurrences abut: none stands alone
  // One space serves as the boundary for both matches, so replacing the first must not use it up
  // for the second.
  EXPECT_EQ(replacePublicIdentifier("aa aa", "aa", "b"), "b b");
}

// Ranks order the stages, and the store refuses ordinary steps to a lower one. Stages may share a
// rank, as prepare and deploying do at 8. Surrounding spaces and case are ignored, and 0 covers
// final, empty and unknown stages, which have no place in the sequence.
TEST(RecordTest, StageRanks) {
  struct Case {
    std::string_view stage;
    int rank;
  };
  const Case cases[] = {
      {"queued", 1},  {"checking", 2},   {"stopping", 3},        {"downloading", 4},
      {"prepare", 8}, {"deploying", 8},  {" Health_Check ", 14}, {"waiting", 14},
      {"ready", 15},  {"completed", 15}, {"stopped", 0},         {"failed", 0},
      {"", 0},        {"unknown", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    EXPECT_EQ(deploymentStageRank(c.stage), c.rank);
  }
}

// Message and error are trimmed and joined with a colon when both have text; either one stands
// alone otherwise. The stage is the fallback when both are blank, and if that is blank too, no
// line is added.
TEST(RecordTest, LogComposesMessageErrorAndStage) {
  struct Case {
    std::string_view message, error, stage;
    std::optional<std::string_view> logged;
  };
  const Case cases[] = {
      {"下载中", "", "downloading", "下载中"},
      {" 失败 ", " disk full ", "loading", "失败: disk full"},
      {"", "disk full", "loading", "disk full"},
      {"  ", "", " loading ", "loading"},
      {"", " ", "", std::nullopt},
      {"tavu52-brisk-origin exited", "", "", "Tavu 5.2 Brisk exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    DeploymentRecord r;
    r.Message = c.message;
    r.Error = c.error;
    r.Stage = c.stage;
    noteStep(Time::now()).apply(r);
    ASSERT_EQ(r.Logs.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(r.Logs[0].Message, *c.logged);
    }
  }
}

TEST(RecordTest, LogKeepsTheNewest2000Lines) {
  DeploymentRecord r;
  for (int i = 0; i < 2000; ++i) {
    noteLine("line " + std::to_string(i), Time::now()).apply(r);
  }
  noteLine("newest", Time::now()).apply(r);
  ASSERT_EQ(r.Logs.size(), 2000u);
  EXPECT_EQ(r.Logs.front().Message, "line 1");
  EXPECT_EQ(r.Logs.back().Message, "newest");
}

TEST(RecordTest, CloneFiltersTextsAndSerialisesInDeclaredOrder) {
  DeploymentRecord r;
  r.ID = "abc";
  r.Message = "starting tavu52-brisk-origin";
  r.Error = "tavu-5.2-brisk failed";
  r.Logs = {{Time(), "tavu52-brisk-origin up"}};
  r.ProtectedProcessIDs = {"p"};
  r.StopExisting = true;
  r.UserID = "u";
  const DeploymentRecord clone = cloneDeploymentRecord(r);
  EXPECT_EQ(clone.Message, "starting Tavu 5.2 Brisk");
  EXPECT_EQ(clone.Error, "Tavu 5.2 Brisk failed");
  EXPECT_EQ(clone.Logs[0].Message, "Tavu 5.2 Brisk up");
  // The filtering applies to the copy; the source record keeps its raw texts.
  EXPECT_EQ(r.Logs[0].Message, "tavu52-brisk-origin up");
  // The whole text is compared, so a new, renamed or moved member breaks this test. The owner and
  // the confirmations are set on the record but do not appear, since this encoding leaves them
  // out.
  const std::string text = json::encode(clone);
  EXPECT_EQ(text,
            R"({"id":"abc","modelName":"","modelVersion":"","modelId":"","apiKey":"",)"
            R"("serialNumber":"","deviceName":"","deviceModel":"","mode":"","maxNumSeqs":0,)"
            R"("concurrency":0,"contextLength":0,"memoryUsageBytes":0,"diskUsageBytes":0,)"
            R"("reclaimableBytes":0,"image":"","status":"","stage":"",)"
            R"("message":"starting Tavu 5.2 Brisk","startedAt":"0001-01-01T00:00:00Z",)"
            R"("finishedAt":"0001-01-01T00:00:00Z","elapsedSeconds":0,"progress":0,)"
            R"("phaseProgress":0,"accessible":false,"error":"Tavu 5.2 Brisk failed",)"
            R"("logs":[{"timestamp":"0001-01-01T00:00:00Z","message":"Tavu 5.2 Brisk up"}]})");
  // The persisted form appends those three members after the others, which also shows that the
  // clone kept their values.
  EXPECT_TRUE(json::encode(PersistedDeploymentRecord{clone})
                  .ends_with(R"(,"userId":"u","stopExisting":true,"protectedProcessIds":["p"]})"));
}

// Twenty-four hex digits can carry 96 bits, so a repeat among 100 ids would point to a broken
// source and not to chance.
TEST(RecordTest, RandomIDsAre24LowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const Result<std::string> id = randomID();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 24u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  // The set drops repeats, so its size is 100 only if all the ids differ.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace nbx
