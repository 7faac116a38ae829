// The service binary as a process: flags, the version, the process log,
// failure exits and the shutdown on a signal.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/fs.h"
#include "base/http_client.h"
#include "support/child_process.h"
#include "support/fake_bridge.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ScopedEnv;
using testing::TempDir;

// A port that was free a moment ago.
int freePort() {
  // The kernel picks the port: binding to port 0 makes it choose a free one, and getsockname reads
  // back which. Closing the socket gives the port up so that the service can bind it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces zero the whole structure, which leaves sin_port at 0, the request for any free
  // port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname reads this length and writes the real one back, so it must be a variable.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The socket structure holds the port in network byte order.
  return ntohs(address.sin_port);
}

// The whole output is one logfmt line at `level` whose message is `msg`.
bool isLogLine(const std::string& output, std::string_view level, std::string_view msg) {
  // A template for the timestamp: a '0' stands for any digit and every other character must match
  // itself. Index 5 accepts 0 to 9, while index 9 has to be '-'.
  constexpr std::string_view kTime = "time=0000-00-00T00:00:00.000Z ";
  // The length test comes first because the loop below indexes output up to the template's size.
  // One newline, placed at the very end, means there is a single complete line.
  if (output.size() < kTime.size() || std::ranges::count(output, '\n') != 1 ||
      !output.ends_with('\n')) {
    return false;
  }
  for (std::size_t i = 0; i < kTime.size(); ++i) {
    const bool digit = output[i] >= '0' && output[i] <= '9';
    // The condition is true on a mismatch: a non-digit where the template has '0', or a different
    // character elsewhere.
    if (kTime[i] == '0' ? !digit : output[i] != kTime[i]) {
      return false;
    }
  }
  // The message is quoted and escaped as a JSON string. The space after it means that at least one
  // more field has to follow msg on the line.
  return std::string_view(output)
      .substr(kTime.size())
      .starts_with(fmt::format("level={} msg={} ", level, nlohmann::json(std::string(msg)).dump()));
}

// Splits at newlines without keeping them. A final newline adds no empty entry, and an unfinished
// last line is returned as well.
std::vector<std::string> lines(const std::string& output) {
  std::vector<std::string> found;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    found.push_back(line);
  }
  return found;
}

// Puts the binary's path in front, since the child's command line begins with the program itself.
std::vector<std::string> service(std::vector<std::string> flags) {
  flags.insert(flags.begin(), NBX_SERVICE_BINARY);
  return flags;
}

TEST(EntryTest, HelpAndBadFlags) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string firstLine;
  };
  // Asking for help exits 0 and a flag that cannot be parsed exits 2. Two dashes work like one,
  // and the errors name the flag with a single dash, so "--port=abc" is reported as -port.
  const Case cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--port=abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-data-dir"}, 2, "flag needs an argument: -data-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.front());
    ChildProcess child(service(c.flags));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(10s), c.status);
    EXPECT_TRUE(child.output().starts_with(c.firstLine)) << child.output();
    // Checked for every case: the usage text follows an error as well as a request for help.
    EXPECT_NE(child.output().find("  -port int\n    \tHTTP 端口 (default 8080)"), std::string::npos)
        << child.output();
    EXPECT_NE(child.output().find("部署记录保存目录"), std::string::npos);
    EXPECT_NE(child.output().find("  -version\n"), std::string::npos);
  }
}

TEST(EntryTest, UncreatableDataDirectoryFailsTheStart) {
  TempDir tmp;
  // A regular file stands where the parent folder should be. Creating a folder below it fails
  // whatever rights the user has, which a permission-based setup would not ensure for root.
  const std::string blocker = (tmp.path() / "file").string();
  std::FILE* f = std::fopen(blocker.c_str(), "w");
  std::fclose(f);
  ChildProcess child(
      service({"-port", std::to_string(freePort()), "-data-dir", blocker + "/data"}));
  EXPECT_EQ(child.wait(10s), 1);
  // The error names the file in the way, not the data folder that was asked for.
  EXPECT_TRUE(isLogLine(child.output(), "error",
                        "create NBX data directory: mkdir " + blocker + ": not a directory"))
      << child.output();
}

TEST(EntryTest, BadPortFailsBeforeTheDataFolderIsMade) {
  TempDir tmp;
  const std::filesystem::path data = tmp.path() / "data";
  // 70000 is a valid integer but above 65535, the highest port. It therefore passes the flag
  // parser, which would exit 2, and fails the start with 1.
  ChildProcess child(service({"-port", "70000", "-data-dir", data.string()}));
  EXPECT_EQ(child.wait(10s), 1);
  EXPECT_TRUE(isLogLine(child.output(), "error", "listen tcp :70000: invalid port"))
      << child.output();
  EXPECT_FALSE(std::filesystem::exists(data));
}

// Also the process log as JSON with the access log: every line an object,
// one line per request, and never the model API key.
TEST(EntryTest, ServesUntilSigtermThenExitsZero) {
  TempDir tmp;
  const int port = freePort();
  // Environment changes must be made before the child starts, because it inherits them at that
  // moment. If the variable won, the expected port would never show up in the output.
  ScopedEnv envPort("TAVU_NBX_PORT", "1");  // the flag wins over the variable
  ScopedEnv key("TAVU_MODEL_API_KEY", "sk-entry-test-secret");
  // The folder "d" does not exist yet; the service has to create it. The flags mix the "=" form
  // with values given as separate arguments.
  ChildProcess child(service({"--port=" + std::to_string(port), "-data-dir",
                              tmp.path().string() + "/d", "-log-format", "json", "-access-log"}));
  // Also the sign that the service is ready: the request below may go out only after this line.
  const std::string startMsg = "\"msg\":\"Tavu NBX listening on :" + std::to_string(port) + "\"";
  ASSERT_TRUE(child.waitForOutput(startMsg, 10s)) << child.output();
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "d"));

  // A second connection stays open while the signal arrives: it must not hold
  // up the exit.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/health";
  const Result<HttpClientResponse> health =
      HttpClient(5s).send(Context::background(), {.url = url, .headers = {{"X-NB-User-ID", "u7"}}});
  ASSERT_TRUE(health.has_value()) << health.error().text;
  EXPECT_EQ(health->status, 200);

  child.signal(SIGTERM);
  // Status 0 means that the signal was handled and the process ended in order, rather than being
  // killed by it.
  EXPECT_EQ(child.wait(10s), 0) << child.output();
  std::vector<nlohmann::json> events;
  for (const std::string& line : lines(child.output())) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    EXPECT_EQ(line.find("sk-entry-test-secret"), std::string::npos) << line;
    // With exceptions off, a bad line becomes a discarded value. The checks above have then
    // already reported it, and the remaining lines are still examined.
    events.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  // Start, one request and stop make three lines. The count is asserted because the checks below
  // index into the list.
  ASSERT_EQ(events.size(), 3u) << child.output();
  EXPECT_EQ(events[0]["event"], "start");
  EXPECT_EQ(events[0]["port"], port);
  EXPECT_EQ(events[0]["records"], 0);
  EXPECT_TRUE(events[0].contains("version") && events[0].contains("revision"));
  EXPECT_EQ(events[1]["event"], "request");
  EXPECT_EQ(events[1]["path"], "/api/v1/health");
  EXPECT_EQ(events[1]["status"], 200);
  EXPECT_EQ(events[1]["user"], "u7");
  EXPECT_EQ(events[2]["event"], "stop");
}

TEST(EntryTest, VersionAndLogSettings) {
  ChildProcess version(service({"-version"}));
  EXPECT_EQ(version.wait(10s), 0);
  EXPECT_TRUE(version.output().starts_with("tavu52-brisk-nbx ")) << version.output();
  EXPECT_NE(version.output().find(" package="), std::string::npos) << version.output();
  EXPECT_TRUE(version.output().ends_with(" model=0.1.41\n")) << version.output();

  // A bad log level exits 2 like a bad flag. The message names both the flag and the variable, as
  // either can supply the value.
  ChildProcess badLevel(service({"-log-level", "loud"}));
  EXPECT_EQ(badLevel.wait(10s), 2);
  EXPECT_TRUE(badLevel.output().starts_with("-log-level or TAVU_NBX_LOG_LEVEL: unknown log level"))
      << badLevel.output();
}

// The signal comes while a run waits on its deploy request: the process ends
// without waiting for the run, and the record file is whole.
// Asks the service on `port` to deploy onto the fake bridge's pod for user "u1".
Result<HttpClientResponse> createOnTheFakePod(int port) {
  // The answer comes back while the run is still going: the callers expect 202 although the fake
  // bridge holds the deploy request open.
  return HttpClient(10s).send(
      Context::background(),
      {.method = "POST",
       .url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/deployments",
       .headers = {{"X-NB-User-ID", "u1"}},
       .body = R"({"serialNumber":"R5K-0001"})"});
}

TEST(EntryTest, SigtermDuringALongDeployExitsWithTheRecordFileWhole) {
  testing::FakeBridge fake;
  fake.answer("POST /devices/{sn}/services/deploy", {.hang = true});
  TempDir tmp;
  const int port = freePort();
  ChildProcess child(service({"-port", std::to_string(port), "-backend-url", fake.url(),
                              "-data-dir", tmp.path().string()}));
  ASSERT_TRUE(child.waitForOutput("listening", 10s)) << child.output();
  const Result<HttpClientResponse> created = createOnTheFakePod(port);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  ASSERT_EQ(created->status, 202) << created->body;
  // The 202 only says that the run was accepted. This waits until the run sits in its deploy
  // request, so that the signal arrives in the middle of it.
  ASSERT_TRUE(fake.waitForRequests("POST /devices/{sn}/services/deploy", 1, 60s));

  child.signal(SIGTERM);
  // The bridge is still holding the request here, so an exit that waited for the run would exceed
  // the ten seconds.
  EXPECT_EQ(child.wait(10s), 0) << child.output();
  const auto file = readFile((tmp.path() / "deployments.json").string());
  ASSERT_TRUE(file.has_value());
  // A file cut off halfway would make the parse throw.
  const nlohmann::json stored = nlohmann::json::parse(*file);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["serialNumber"], "R5K-0001");
}

TEST(EntryTest, ARunEndedByTheStopIsResumedAtTheNextStartUnlessSwitchedOff) {
  testing::FakeBridge fake;
  fake.answer("POST /devices/{sn}/services/deploy", {.hang = true});
  TempDir tmp;
  const int port = freePort();
  // Every start uses the same data folder, port and bridge, so each process finds the records its
  // predecessor left.
  const auto start = [&](std::vector<std::string> extra) {
    std::vector<std::string> flags = {"-port",    std::to_string(port), "-backend-url",
                                      fake.url(), "-data-dir",          tmp.path().string()};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(service(flags));
  };
  // Reads the file afresh on every call. A file that cannot be read counts as an empty list.
  const auto stored = [&] {
    return nlohmann::json::parse(
        readFile((tmp.path() / "deployments.json").string()).value_or("[]"));
  };
  const auto resumeLines = [&] {
    int lines = 0;
    // Kept in a variable because the loop walks a part of it; a temporary could be gone before the
    // loop begins.
    const nlohmann::json records = stored();
    for (const nlohmann::json& line : records[0]["logs"]) {
      lines += line["message"] == "服务重启后继续部署" ? 1 : 0;
    }
    return lines;
  };

  auto first = start({});
  ASSERT_TRUE(first->waitForOutput("listening", 10s)) << first->output();
  const Result<HttpClientResponse> created = createOnTheFakePod(port);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  ASSERT_EQ(created->status, 202) << created->body;
  ASSERT_TRUE(fake.waitForRequests("POST /devices/{sn}/services/deploy", 1, 60s));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(10s), 0) << first->output();
  // The stop ended the run without closing the record.
  EXPECT_EQ(stored()[0]["status"], "deploying");

  auto second = start({});
  ASSERT_TRUE(second->waitForOutput("listening", 10s)) << second->output();
  // Read as soon as the service says it listens, so the resume line has to be in the file by then.
  EXPECT_EQ(resumeLines(), 1);
  // The fake bridge outlives the processes and counts across them: one request came from the first
  // run and the second from the resumed one.
  EXPECT_TRUE(fake.waitForRequests("POST /devices/{sn}/services/deploy", 2, 60s));
  // Interrupts the resumed run too, which leaves the record open for the third start.
  second->signal(SIGTERM);
  ASSERT_EQ(second->wait(10s), 0) << second->output();

  auto third = start({"-resume-interrupted=false"});
  ASSERT_TRUE(third->waitForOutput("listening", 10s)) << third->output();
  // Still the one line from the second start; a resume here would make it two. The record also
  // stays "deploying", so the switch does not close it.
  EXPECT_EQ(resumeLines(), 1);
  EXPECT_EQ(stored()[0]["status"], "deploying");
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait(10s), 0) << third->output();
}

TEST(EntryTest, TakenPortFailsTheStart) {
  TempDir tmp;
  const int port = freePort();
  ChildProcess first(service({"-port", std::to_string(port), "-data-dir", tmp.path().string()}));
  // The port is certain to be taken only once the first process listens.
  ASSERT_TRUE(first.waitForOutput("listening", 10s)) << first.output();
  ChildProcess second(service({"-port", std::to_string(port), "-data-dir", tmp.path().string()}));
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_NE(second.output().find("listen tcp"), std::string::npos) << second.output();
  // SIGINT ends the service in order just as SIGTERM does, and the failed second start has not
  // disturbed the first process.
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(10s), 0);
}

}  // namespace
}  // namespace nbx
