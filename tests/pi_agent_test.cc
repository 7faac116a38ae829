// The Pi Agent model-provider file: its exact bytes, the stored copy and the
// endpoint.
#include "nbx/client/pi_agent.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "support/service.h"
#include "support/state_peer.h"

namespace nbx {
namespace {

using testing::TempDir;
using testing::TestService;
namespace fs = std::filesystem;

// Checks the provider file at three points: as rendered text, as a file on disk, and as the answer
// of the HTTP endpoint. The records come from finishedRecord, whose key and address match the ones
// in this template. The template becomes valid JSON only once CONTEXT is replaced with a number,
// and its final newline is part of the compared bytes. The endpoint test is one ordered sequence:
// the first successful GET of "done" stores the copy and marks the record, and the later steps
// rely on that mark.
constexpr std::string_view kExpectedFile = R"({
  "providers": {
    "tavu-5-2-brisk": {
      "api": "openai-completions",
      "apiKey": "vexkin",
      "baseUrl": "http://10.0.0.2:8005/v1",
      "compat": {
        "chatTemplateKwargs": {
          "enable_thinking": {
            "$var": "thinking.enabled"
          },
          "reasoning_effort": {
            "$var": "thinking.effort"
          }
        },
        "maxTokensField": "max_tokens",
        "supportsDeveloperRole": false,
        "supportsReasoningEffort": true,
        "supportsStore": false,
        "thinkingFormat": "chat-template"
      },
      "models": [
        {
          "contextWindow": CONTEXT,
          "cost": {
            "cacheRead": 0,
            "cacheWrite": 0,
            "input": 0,
            "output": 0
          },
          "id": "tavu-5.2-brisk",
          "input": [
            "text",
            "image"
          ],
          "maxTokens": 16384,
          "name": "Tavu 5.2 Brisk",
          "reasoning": true,
          "samplingParams": {
            "temperature": 0.3,
            "top_k": 20,
            "top_p": 0.95
          },
          "thinkingLevelMap": {
            "high": "xhigh",
            "low": "low",
            "max": "xhigh",
            "medium": "medium",
            "minimal": "low",
            "off": "none",
            "xhigh": "xhigh"
          }
        }
      ]
    }
  }
}
)";

// Leaves PiAgentConfigReady unset, so a request for such a record has to go through the writing
// path. The user matches the default one of the endpoint test's requests.
DeploymentRecord finishedRecord(std::string id, std::int64_t contextLength) {
  DeploymentRecord r;
  r.ID = std::move(id);
  r.APIKey = "vexkin";
  r.APIURL = "http://10.0.0.2:8005/v1";
  r.ContextLength = contextLength;
  r.Status = DeploymentStatus::Succeeded;
  r.UserID = "u1";
  return r;
}

// Gives an empty list when the folder does not exist. Subfolders are listed as well as files,
// which the failed-write test needs.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  if (fs::exists(dir)) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
  }
  // Directory iteration has no specified order, so the names are sorted to make the comparisons
  // stable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PiAgentTest, FileContentIsExactForEveryContextLength) {
  struct Case {
    std::int64_t contextLength;
    std::string_view window;
  };
  // The two middle cases pin the boundary: 127999 is replaced by the default 265000, while 128000
  // is kept. A length above the default, 320000, is passed through and not capped.
  const Case cases[] = {{0, "265000"}, {127999, "265000"}, {128000, "128000"}, {320000, "320000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contextLength);
    std::string expected(kExpectedFile);
    // The 7 is the length of "CONTEXT". The search is case-sensitive, so it skips the
    // "contextWindow" key and lands on the placeholder.
    expected.replace(expected.find("CONTEXT"), 7, c.window);
    const DeploymentRecord record = finishedRecord("d1", c.contextLength);
    EXPECT_EQ(piAgentConfigData(record), expected);
    EXPECT_EQ(piAgentConfigData(record), piAgentConfigData(record));
  }
}

TEST(PiAgentTest, StoredCopyReplacesTheOldOneAndRefusesBadIDs) {
  TempDir data;
  const fs::path folder = data.path() / "pi-agent";
  ASSERT_TRUE(persistPiAgentConfig(finishedRecord("d1", 0), data.path().string()).has_value());
  ASSERT_TRUE(persistPiAgentConfig(finishedRecord("d1", 128000), data.path().string()).has_value());
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{"d1-models.json"});
  // The first write, with length 0, rendered 265000, so finding 128000 shows that the second
  // write's content is the one kept.
  EXPECT_NE(readFile((folder / "d1-models.json").string()).value().find("128000"),
            std::string::npos);
  // Compares the whole permission mask, so a group or other bit would fail the test too. The file
  // holds the API key.
  EXPECT_EQ(fs::status(folder / "d1-models.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  struct Refused {
    DeploymentRecord record;
    std::string error;
  };
  DeploymentRecord noURL = finishedRecord("d2", 0);
  // An address of blanks counts as missing, just like an empty one.
  noURL.APIURL = "  ";
  // A blank ID gets the "missing" message, while an ID holding either kind of slash gets the
  // "invalid" one.
  const Refused refused[] = {
      {finishedRecord("a/b", 0), "部署 ID 无效"},
      {finishedRecord("a\\b", 0), "部署 ID 无效"},
      {finishedRecord(" ", 0), "Pi Agent 配置缺少部署 ID 或 API 地址"},
      {noURL, "Pi Agent 配置缺少部署 ID 或 API 地址"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.record.ID);
    const Result<void> written = persistPiAgentConfig(r.record, data.path().string());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text, r.error);
  }
  // None of the refused records left a file behind, not even a partial one.
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{"d1-models.json"});
}

TEST(PiAgentTest, FailedWriteLeavesNoTemporaryFile) {
  TempDir data;
  // A folder in the final file's place makes the last step fail.
  fs::create_directories(data.path() / "pi-agent" / "d1-models.json" / "keep");
  const Result<void> written = persistPiAgentConfig(finishedRecord("d1", 0), data.path().string());
  ASSERT_FALSE(written.has_value());
  // Only the start of the message is compared, which names the failing step; the rest is left
  // open.
  EXPECT_TRUE(written.error().text.starts_with("保存 Pi Agent 配置: rename "))
      << written.error().text;
  // The one name listed is the blocking folder itself. A leftover temporary file would show up as
  // a second entry.
  EXPECT_EQ(filesIn(data.path() / "pi-agent"), std::vector<std::string>{"d1-models.json"});

  // Here a plain file takes the name of the folder, so the failure comes earlier, when the folder
  // is created.
  TempDir blocked;
  std::FILE* f = std::fopen((blocked.path() / "pi-agent").c_str(), "w");
  std::fclose(f);
  const Result<void> noFolder =
      persistPiAgentConfig(finishedRecord("d1", 0), blocked.path().string());
  ASSERT_FALSE(noFolder.has_value());
  EXPECT_TRUE(noFolder.error().text.starts_with("创建 Pi Agent 配置目录: mkdir "))
      << noFolder.error().text;
}

TEST(PiAgentTest, EndpointAnswers) {
  TestService service;
  RecordStore& state = service.server().state();
  testing::insertRecord(state, finishedRecord("done", 320000));
  DeploymentRecord deploying = finishedRecord("running", 0);
  // The status stays Succeeded despite the ID "running"; the 409 below is caused by the missing
  // address alone.
  deploying.APIURL.clear();
  testing::insertRecord(state, deploying);
  DeploymentRecord ready = finishedRecord("ready", 0);
  // The mark is set though no file was ever written, so a "generated":true answer for this record
  // can only come from the mark.
  ready.PiAgentConfigReady = true;
  testing::insertRecord(state, ready);
  // An id that cannot name a file: the answer says the file was not written.
  testing::insertRecord(state, finishedRecord("a\\b", 0));
  // The id goes into the path as it is, so callers must percent-encode special characters
  // themselves.
  const auto get = [&](std::string_view id, std::string user = "u1", std::string method = "GET") {
    return service.send({method,
                         "/api/v1/deployments/" + std::string(id) + "/pi-agent-config",
                         {{"X-NB-User-ID", user}}});
  };
  EXPECT_EQ(get("done", "u1", "POST").status, 405);
  EXPECT_EQ(get("missing").body, "{\"error\":\"deployment not found\"}\n");
  // The record exists but belongs to u1, so another user gets a 404.
  EXPECT_EQ(get("done", "u2").status, 404);
  const HttpClientResponse running = get("running");
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(running.body, "{\"error\":\"部署完成后才能生成 Pi Agent 配置\"}\n");

  const HttpClientResponse done = get("done");
  ASSERT_EQ(done.status, 200);
  EXPECT_TRUE(done.body.starts_with(R"({"path":"~/.pi/agent/models.json","config":{"providers":)"))
      << done.body;
  EXPECT_TRUE(done.body.ends_with(",\"generated\":true}\n"));
  // The config is embedded as compact JSON, with no space after the colon, unlike the indented
  // text of the stored file.
  EXPECT_NE(done.body.find(R"("contextWindow":320000)"), std::string::npos);
  const fs::path stored = service.data().path() / "pi-agent" / "done-models.json";
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_TRUE(testing::storedRecord(state, "done")->PiAgentConfigReady);
  // The record keeps the path meant for the user's machine, not the place of the copy in the
  // service's data folder.
  EXPECT_EQ(testing::storedRecord(state, "done")->PiAgentConfigPath, "~/.pi/agent/models.json");
  // Ready records are answered without writing, even when the copy is gone.
  fs::remove(stored);
  EXPECT_TRUE(get("done").body.ends_with(",\"generated\":true}\n"));
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_TRUE(get("ready").body.ends_with(",\"generated\":true}\n"));

  // %5C decodes to the backslash of the stored ID. The failed write does not fail the request: the
  // status is still 200, and the record stays unmarked.
  const HttpClientResponse slash = get("a%5Cb");
  EXPECT_EQ(slash.status, 200);
  EXPECT_TRUE(slash.body.ends_with(",\"generated\":false}\n"));
  EXPECT_FALSE(testing::storedRecord(state, "a\\b")->PiAgentConfigReady);
}

}  // namespace
}  // namespace nbx
