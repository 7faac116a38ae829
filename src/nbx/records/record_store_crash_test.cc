// Kills a process that is rewriting the record file at random moments; every
// time, the file must still parse and hold a state that was written whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "base/fs.h"
#include "nbx/server.h"
#include "support/state_peer.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using testing::TempDir;

// The child: a store of many records with long logs whose record "r" gets the
// message "step N" again and again; N is reported on `report` after each update.
[[noreturn]] void rewriteForever(const std::string& dataDir, int report) {
  auto server = NewServer("http://127.0.0.1:1", dataDir);
  if (!server) {
    std::_Exit(3);
  }
  RecordStore& s = (*server)->state();
  std::int64_t step = 0;
  if (const std::optional<DeploymentRecord> r = testing::storedRecord(s, "r")) {
    step = std::stoll(r->Message.substr(5));
  }
  for (int i = 0; i < 20; ++i) {
    DeploymentRecord filler;
    filler.ID = "filler-" + std::to_string(i);
    filler.Status = DeploymentStatus::Deploying;
    while (filler.Logs.size() < 100) {
      noteLine("downloading part " + std::to_string(filler.Logs.size()), Time::now()).apply(filler);
    }
    testing::insertRecord(s, std::move(filler));
  }
  DeploymentRecord r;
  r.ID = "r";
  r.Status = DeploymentStatus::Deploying;
  testing::insertRecord(s, std::move(r));
  for (;;) {
    ++step;
    s.updateRecord("r", testing::recordEdit([&](DeploymentRecord& r) {
                     r.Message = "step " + std::to_string(step);
                   }));
    if (::write(report, &step, sizeof step) != sizeof step) {
      std::_Exit(4);
    }
  }
}

// The last step on `report`, or `last` when there is none.
std::int64_t lastReported(int report, std::int64_t last) {
  std::int64_t value = 0;
  while (::read(report, &value, sizeof value) == sizeof value) {
    last = value;
  }
  return last;
}

TEST(RecordStoreCrashTest, KilledWriterAlwaysLeavesAWholeFile) {
  const char* configured = std::getenv("NBX_CRASH_KILLS");
  const int kills = configured != nullptr ? std::atoi(configured) : 200;
  TempDir dir;
  std::mt19937 random(12345);  // fixed seed: the same kill pattern every run
  std::uniform_int_distribution<int> delayMicros(0, 20'000);
  std::int64_t previousStep = 0;
  for (int kill = 0; kill < kills; ++kill) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      rewriteForever(dir.path().string(), fds[1]);
    }
    ::close(fds[1]);
    // Kill while it rewrites: after its first update, at a random moment.
    std::int64_t first = 0;
    ASSERT_EQ(::read(fds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const std::int64_t reported = lastReported(fds[0], first);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "the writer ended on its own with status " << WEXITSTATUS(status);

    auto server = NewServer("http://127.0.0.1:1", dir.path().string());
    ASSERT_TRUE(server.has_value()) << "kill " << kill << ": " << server.error().text;
    RecordStore& state = (*server)->state();
    const std::optional<DeploymentRecord> r = testing::storedRecord(state, "r");
    ASSERT_TRUE(r.has_value()) << "kill " << kill;
    const std::int64_t stored = std::stoll(r->Message.substr(5));
    // The last step the writer finished, or the one it was writing when killed.
    EXPECT_GE(stored, reported) << "kill " << kill;
    EXPECT_LE(stored, reported + 1) << "kill " << kill;
    EXPECT_GE(stored, previousStep) << "kill " << kill;
    EXPECT_EQ(testing::recordCount(state), 21u);
    previousStep = stored;
  }
}

}  // namespace
}  // namespace nbx
