// One real server on the fake bridge, with a manual clock that stands still
// unless a test moves it, for the service tests of the deployments API: calls
// as a user, records put in as they are, and the process log's lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "support/fake_bridge.h"
#include "support/service.h"
#include "support/state_peer.h"

namespace nbx::testing {

inline constexpr std::string_view kUser = "u1";

// Waits, for at most 10 s of real time, until another thread (a request
// handler, a background run or watch of the server) made `done` true.
inline ::testing::AssertionResult eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      return ::testing::AssertionFailure() << "still not done after 10 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// The process log's lines, as the server writes them.
class CapturedLog {
 public:
  const Logger& logger() const { return logger_; }
  // The lines that hold `text`.
  std::vector<std::string> linesWith(std::string_view text) const {
    MutexLock lock(mu_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  const Logger logger_{LogFormat::Logfmt, LogLevel::Info, Clock::system(),
                       [this](std::string_view line) {
                         MutexLock lock(mu_);
                         lines_.emplace_back(line);
                       }};
};

struct Api {
  FakeBridge fake;
  ManualClock clock;
  CapturedLog log;
  TestService service{fake.url(), clock, {.logger = log.logger()}};

  RecordStore& state() { return service.server().state(); }
  RunRegistry& runs() { return service.server().runs(); }

  HttpClientResponse call(std::string method, std::string path,
                          std::optional<nlohmann::json> body = {}, std::string_view user = kUser) {
    Call c{.method = std::move(method), .path = std::move(path)};
    if (!user.empty()) {
      c.headers.emplace_back("X-NB-User-ID", std::string(user));
    }
    if (body) {
      c.body = body->dump();
    }
    return service.send(c);
  }

  // Inserts a record of `user` on the fake's pod.
  DeploymentRecord insert(std::string id, std::string_view status, std::string_view stage,
                          std::string_view user = kUser) {
    DeploymentRecord r;
    r.ID = std::move(id);
    r.UserID = user;
    r.SerialNumber = std::string(kFakeSerial);
    r.DeviceName = "客厅算力舱";
    r.Mode = "single-stream";
    r.Concurrency = 1;
    r.MaxNumSeqs = 1;
    r.MaxConcurrency = 8;
    r.ContextLength = 265000;
    EXPECT_TRUE(statusOfWord(status, r.Status));
    r.Stage = stage;
    r.StartedAt = clock.wallNow();
    insertRecord(state(), r);
    return r;
  }

  DeploymentRecord record(const std::string& id) {
    return storedRecord(state(), id).value_or(DeploymentRecord{});
  }
};

}  // namespace nbx::testing
