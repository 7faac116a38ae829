/*
 * Exercises a RecordStore against a real deployments.json in a temporary directory, mostly through
 * the Server that owns it. Loading happens while the server is built, so a test that needs
 * existing records writes the file before it opens the store. The other tests put records straight
 * into memory through the state peer, call the store, then compare the stored record with the text
 * on disk. Both views matter because filtering happens at different moments: a record's message
 * stays raw in memory and is replaced on writing, while an appended log line is stored already
 * replaced.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "nbx/records/record_store.h"
#include "nbx/server.h"
#include "support/state_peer.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Seeds the file that the store reads at opening, so it has to run before the server is created.
// Binary mode keeps the bytes as given, which matters for the malformed inputs.
void writeRecordFile(const TempDir& dir, std::string_view content) {
  std::ofstream(dir.path() / "deployments.json", std::ios::binary) << content;
}

// Gives a marker text in place of a failed read, so a test can assert that nothing has been
// written yet with a plain comparison.
std::string recordFile(const TempDir& dir) {
  return readFile((dir.path() / "deployments.json").string()).value_or("(missing)");
}

// Records a failure and returns null instead of stopping, because ASSERT macros cannot be used in
// a function that returns a value. Callers therefore assert the pointer before they use it.
std::unique_ptr<Server> openStore(const TempDir& dir) {
  auto server = NewServer("http://127.0.0.1:1", dir.path().string());
  EXPECT_TRUE(server.has_value()) << server.error().text;
  return server ? std::move(*server) : nullptr;
}

TEST(RecordStoreTest, LoadsEachKindOfFile) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string wantError;               // empty: loads
    std::size_t wantRecords = 0;
  };
  // An absent file and a JSON null both count as an empty store, but a file of zero bytes is a
  // parse error, as is any top level other than an array or null. The last case has three entries
  // under two ids, so the repeated "a" collapses and 2 records remain.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "", 0},
      {"null", "null", "", 0},
      {"empty array", "[]\n", "", 0},
      {"empty file", "", "parse deployment records: ", 0},
      {"object", "{}", "parse deployment records: json: cannot unmarshal object", 0},
      {"truncated", R"([{"id":"a")", "parse deployment records: ", 0},
      {"duplicate ids",
       R"([{"id":"a","status":"failed"},{"id":"a","status":"deploying"},{"id":"b"}])", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) {
      writeRecordFile(dir, *c.content);
    }
    auto server = NewServer("", dir.path().string());
    // The error is matched by its beginning, which leaves the parser's own detail after the prefix
    // free to vary.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(server.has_value());
      EXPECT_TRUE(server.error().text.starts_with(c.wantError)) << server.error().text;
      continue;
    }
    ASSERT_TRUE(server.has_value()) << server.error().text;
    EXPECT_EQ(testing::recordCount((*server)->state()), c.wantRecords);
  }
}

// The file is read back without a flush, so the corrected version must have been written during
// loading. The unknown member vanishes because the file is encoded again from the typed records,
// which have no place for it.
TEST(RecordStoreTest, LoadRewritesAnOutdatedModelIdentityAndKeepsEverythingElse) {
  TempDir dir;
  // The key is given no value here, so a setting in the surrounding environment cannot influence
  // the load.
  ScopedEnv key("TAVU_MODEL_API_KEY", std::nullopt);
  writeRecordFile(dir, R"([{"id":"a","modelName":"Tavu 5.2 Brisk","modelVersion":"0.1.40",)"
                       R"("modelId":"tavu-5.2-brisk","apiKey":"vexkin","status":"deploying",)"
                       R"("stage":"downloading","unknownMember":1,"userId":"u1"},)"
                       R"({"id":"b","status":"succeeded"}])");
  auto server = openStore(dir);
  ASSERT_TRUE(server);
  const DeploymentRecord a = *testing::storedRecord(server->state(), "a");
  EXPECT_EQ(a.ModelVersion, "0.1.41");
  EXPECT_EQ(a.Status, DeploymentStatus::Deploying);  // nothing else is repaired
  EXPECT_EQ(a.UserID, "u1");
  // A record without a userId still loads, with an empty owner.
  EXPECT_EQ(testing::storedRecord(server->state(), "b")->UserID, "");
  const std::string file = recordFile(dir);
  EXPECT_NE(file.find(R"("modelVersion": "0.1.41")"), std::string::npos);
  EXPECT_NE(file.find(R"("userId": "u1")"), std::string::npos);
  EXPECT_EQ(file.find("unknownMember"), std::string::npos);
}

// The file's apiKey and the setting differ on purpose: the loaded record must carry the setting's
// value, not the one that was stored.
TEST(RecordStoreTest, ApiKeyComesFromTheSetting) {
  TempDir dir;
  ScopedEnv key("TAVU_MODEL_API_KEY", "s3cret");
  writeRecordFile(dir, R"([{"id":"a","apiKey":"vexkin"}])");
  auto server = openStore(dir);
  ASSERT_TRUE(server);
  EXPECT_EQ(testing::storedRecord(server->state(), "a")->APIKey, "s3cret");
}

TEST(RecordStoreTest, FlushWritesSortedIndentedFilteredRecords) {
  TempDir dir;
  auto server = openStore(dir);
  ASSERT_TRUE(server);
  RecordStore& state = server->state();
  // An empty store still writes a file, holding an empty array and a newline, which the load test
  // accepts as zero records.
  ASSERT_TRUE(state.flush().has_value());
  EXPECT_EQ(recordFile(dir), "[]\n");
  DeploymentRecord late;
  late.ID = "late";
  late.StartedAt = Time(std::chrono::sys_days{std::chrono::year{2026} / 2 / 1}, 0);
  DeploymentRecord early = late;
  early.ID = "early";
  early.StartedAt = Time(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}, 0);
  early.Message = "tavu52-brisk-origin ready";
  early.StopExisting = true;
  early.ProtectedProcessIDs = {"p1"};
  early.UserID = "u";
  // The later record goes in first, so the order expected in the file cannot simply be the order
  // of insertion.
  testing::insertRecord(state, late);
  testing::insertRecord(state, early);
  ASSERT_TRUE(state.flush().has_value());
  const std::string file = recordFile(dir);
  // Pins the layout as well as the order: two spaces for each level, with the id as the first
  // member.
  EXPECT_TRUE(file.starts_with("[\n  {\n    \"id\": \"early\",\n")) << file;
  EXPECT_LT(file.find("\"early\""), file.find("\"late\""));
  EXPECT_NE(file.find("\"message\": \"Tavu 5.2 Brisk ready\""), std::string::npos);
  // A finish time that was never set is written as the zero time, not left out.
  EXPECT_NE(file.find("\"finishedAt\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  // The owner and the confirmations follow the record's members; they must
  // survive a restart, for a resumed run to stop what the user confirmed.
  EXPECT_NE(
      file.find("\"accessible\": false,\n    \"userId\": \"u\",\n    \"stopExisting\": true,\n"
                "    \"protectedProcessIds\": [\n      \"p1\"\n    ]\n  },"),
      std::string::npos)
      << file;
  EXPECT_TRUE(file.ends_with("  }\n]\n"));
  // The struct keyword is required, since stat also names the function called below.
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "deployments.json").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions. The records carry API keys, so
  // the file must be readable and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file may remain beside the record file after a successful flush.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "deployments.json.tmp"));
  // In memory the raw texts stay as they were.
  EXPECT_EQ(testing::storedRecord(state, "early")->Message, "tavu52-brisk-origin ready");
}

TEST(RecordStoreTest, LargeStoreFileHoldsTheWholeText) {
  TempDir dir;
  auto server = openStore(dir);
  ASSERT_TRUE(server);
  RecordStore& state = server->state();
  // Large enough for the text to reach the file in many pieces.
  std::vector<PersistedDeploymentRecord> want;
  const Time start(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}, 0);
  for (int i = 0; i < 3; ++i) {
    PersistedDeploymentRecord r;
    r.ID = "r" + std::to_string(i);
    // Start times rise by one second from r0 to r2, so the order of insertion into the expected
    // list is also the order the file should have.
    r.StartedAt = Time(start.seconds() + std::chrono::seconds(i), 0);
    r.UserID = "u";
    for (int line = 0; line < 1000; ++line) {
      // Three records with 1000 lines each give 3000 log entries, and the multi-byte characters
      // make byte counts differ from character counts.
      r.Logs.push_back({Time(start.seconds(), line), "第 " + std::to_string(line) + " 行 <ok>"});
    }
    // The insertion must come before the move below, which leaves r without its contents.
    testing::insertRecord(state, r);
    want.push_back(std::move(r));
  }
  ASSERT_TRUE(state.flush().has_value());
  const std::string file = recordFile(dir);
  // Compared inside EXPECT_TRUE so that a mismatch reports the size instead of printing both long
  // texts.
  EXPECT_TRUE(file == json::encode(want, 2) + "\n") << file.size() << " bytes";
}

// The part of a record that the update guards act on. The defaults are the starting point of the
// table below: downloading, progress 55, phase 40, 500 of 1000 bytes. A case names just the values
// that differ from them.
struct Snapshot {
  std::string status = "deploying", stage = "downloading", message = "下载中", error;
  std::int64_t progress = 55, phase = 40, current = 500, total = 1000;
};

DeploymentRecord recordFrom(const Snapshot& s) {
  DeploymentRecord r;
  r.ID = "r";
  // The status goes out through the second argument, and the check catches a misspelt word in the
  // table.
  EXPECT_TRUE(statusOfWord(s.status, r.Status));
  r.Stage = s.stage;
  r.Message = s.message;
  r.Error = s.error;
  r.Progress = s.progress;
  r.PhaseProgress = s.phase;
  r.Transfer.CurrentBytes = s.current;
  r.Transfer.TotalBytes = s.total;
  // Starting 90 seconds in the past gives the elapsed time a known lower bound to test after the
  // update.
  r.StartedAt = Time::fromSystem(std::chrono::system_clock::now() - std::chrono::seconds(90));
  return r;
}

// Each case stores the record in its before state, lets a change function overwrite all the
// guarded values, and compares the result with the after state. The difference between change and
// after is what the store refused or corrected.
TEST(RecordStoreTest, UpdateRecordGuards) {
  struct Case {
    std::string name;
    Snapshot before;
    Snapshot change;  // the values the change function sets
    Snapshot after;
    bool logged;
  };
  const Snapshot base;
  // Edits a copy of the base, so a case cannot disturb the ones after it.
  const auto with = [&](auto edit) {
    Snapshot s = base;
    edit(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"stage back is refused with its message and phase", base, with([](Snapshot& s) {
         // Queued ranks below downloading, so the stage, its message and its phase are dropped
         // together. Overall progress is judged separately: 60 is above 55 and is kept.
         s.stage = "queued", s.message = "排队", s.phase = 5, s.progress = 60;
       }),
       with([](Snapshot& s) { s.progress = 60; }), false},
      {"failed restart moves the stage back",
       with([](Snapshot& s) { s.status = "starting", s.stage = "health_check"; }),
       with([](Snapshot& s) { s.status = "stopped", s.stage = "stopped", s.message = "启动失败"; }),
       with([](Snapshot& s) { s.status = "stopped", s.stage = "stopped", s.message = "启动失败"; }),
       true},
      {"stopping may move the stage back", with([](Snapshot& s) { s.stage = "loading_weights"; }),
       with([](Snapshot& s) { s.stage = "stopping", s.message = "停止中", s.phase = 0; }),
       with([](Snapshot& s) { s.stage = "stopping", s.message = "停止中", s.phase = 0; }), true},
      {"progress never drops, also on failure", base, with([](Snapshot& s) {
         // The failure itself goes through with its stage and error, but progress 40 is below 55,
         // so 55 stays.
         s.status = "failed", s.stage = "failed", s.progress = 40, s.error = "x";
       }),
       with([](Snapshot& s) { s.status = "failed", s.stage = "failed", s.error = "x"; }), true},
      {"progress is clamped", base, with([](Snapshot& s) { s.progress = 150, s.phase = 120; }),
       with([](Snapshot& s) { s.progress = 100, s.phase = 100; }), false},
      {"phase never drops within a stage", base, with([](Snapshot& s) { s.phase = 10; }), base,
       false},
      {"phase may start lower in a new stage", base,
       with([](Snapshot& s) { s.stage = "verifying", s.phase = 0, s.message = "校验"; }),
       with([](Snapshot& s) { s.stage = "verifying", s.phase = 0, s.message = "校验"; }), true},
      {"bytes never drop for the same total", base, with([](Snapshot& s) { s.current = 100; }),
       base, false},
      {"a step back keeps the stage's figures", base, with([](Snapshot& s) {
         // Nothing of this change survives. Checking ranks below downloading, which discards its
         // message, its phase of 100 and its zero byte counts, and progress 5 is less than 55.
         s.stage = "checking", s.message = "检查", s.phase = 100, s.progress = 5, s.current = 0,
         s.total = 0;
       }),
       base, false},
      {"a step without figures keeps the stage's", base,
       with([](Snapshot& s) { s.phase = 0, s.current = 0, s.total = 0; }), base, false},
      {"a new total lets bytes start again", base,
       with([](Snapshot& s) { s.current = 100, s.total = 2000; }),
       with([](Snapshot& s) { s.current = 100, s.total = 2000; }), false},
      {"numbers only: no log line", base,
       with([](Snapshot& s) { s.progress = 56, s.phase = 41, s.current = 600; }),
       with([](Snapshot& s) { s.progress = 56, s.phase = 41, s.current = 600; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto server = openStore(dir);
    ASSERT_TRUE(server);
    testing::insertRecord(server->state(), recordFrom(c.before));
    // The return value tells that the record was open to change, not that a value changed: it is
    // true even in the cases where the guards leave the record as it was.
    const bool applied =
        server->state().updateRecord("r", testing::recordEdit([&](DeploymentRecord& r) {
                                       // The values are copied one by one because assigning the
                                       // whole record would also replace its start time and its
                                       // logs.
                                       const DeploymentRecord changed = recordFrom(c.change);
                                       r.Status = changed.Status;
                                       r.Stage = changed.Stage;
                                       r.Message = changed.Message;
                                       r.Error = changed.Error;
                                       r.Progress = changed.Progress;
                                       r.PhaseProgress = changed.PhaseProgress;
                                       r.Transfer.CurrentBytes = changed.Transfer.CurrentBytes;
                                       r.Transfer.TotalBytes = changed.Transfer.TotalBytes;
                                     }));
    EXPECT_TRUE(applied);
    const DeploymentRecord r = *testing::storedRecord(server->state(), "r");
    EXPECT_EQ(statusWord(r.Status), c.after.status);
    EXPECT_EQ(r.Stage, c.after.stage);
    EXPECT_EQ(r.Message, c.after.message);
    EXPECT_EQ(r.Progress, c.after.progress);
    EXPECT_EQ(r.PhaseProgress, c.after.phase);
    EXPECT_EQ(r.Transfer.CurrentBytes, c.after.current);
    EXPECT_EQ(r.Transfer.TotalBytes, c.after.total);
    // A line is logged when the step itself moves on. Changes to the figures alone add none, which
    // keeps frequent progress updates from filling the log.
    EXPECT_EQ(r.Logs.size(), c.logged ? 1u : 0u);
    EXPECT_GE(r.ElapsedSeconds, 90.0);
    // The update has written the file by itself, with no flush. Matching just the leading 9 allows
    // for fractions and holds while the elapsed time is at least 90 and below 100 seconds.
    EXPECT_NE(recordFile(dir).find("\"elapsedSeconds\": 9"), std::string::npos);
  }
}

TEST(RecordStoreTest, FinalAndMissingRecordsAreNotChanged) {
  for (const std::string status : {"failed", "canceled", "succeeded"}) {
    SCOPED_TRACE(status);
    TempDir dir;
    auto server = openStore(dir);
    ASSERT_TRUE(server);
    // Only the status differs from an open record; the stage still says downloading. The refusal
    // must therefore rest on the status.
    Snapshot s;
    s.status = status;
    RecordStore& state = server->state();
    testing::insertRecord(state, recordFrom(s));
    bool called = false;
    // Notes whether the store ran the change at all, since a refused update must not even call it.
    const Transition noted = testing::recordEdit([&](DeploymentRecord&) { called = true; });
    EXPECT_FALSE(state.updateRecord("r", noted));
    EXPECT_FALSE(state.updateRecord("missing", noted));
    EXPECT_FALSE(called);
    EXPECT_TRUE(testing::storedRecord(state, "r")->Logs.empty());
    // Inserting through the peer does not write the file, so the marker shows that neither refused
    // update wrote it.
    EXPECT_EQ(recordFile(dir), "(missing)");  // nothing was written
  }
}

TEST(RecordStoreTest, AppendRecordLogWritesTheFileAndIgnoresMissingRecords) {
  TempDir dir;
  auto server = openStore(dir);
  ASSERT_TRUE(server);
  RecordStore& state = server->state();
  // An unknown id is ignored without an error and without creating the file.
  state.appendRecordLog("missing", "x");
  EXPECT_EQ(recordFile(dir), "(missing)");
  testing::insertRecord(state, recordFrom(Snapshot{}));
  state.appendRecordLog("r", "  stopped tavu52-brisk-origin ");
  const DeploymentRecord r = *testing::storedRecord(state, "r");
  ASSERT_EQ(r.Logs.size(), 1u);
  // The line was trimmed and its service identifier replaced before it was stored, so the
  // in-memory log already holds the public text.
  EXPECT_EQ(r.Logs[0].Message, "stopped Tavu 5.2 Brisk");
  EXPECT_NE(recordFile(dir).find("stopped Tavu 5.2 Brisk"), std::string::npos);
}

}  // namespace
}  // namespace nbx
