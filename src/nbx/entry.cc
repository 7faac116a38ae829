#include "nbx/entry.h"

#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <thread>

#include "base/env.h"
#include "base/flags.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/open_file_limit.h"
#include "base/text.h"
#include "base/time.h"
#include "nbx/server.h"

namespace nbx {

namespace {

// Waits for the first SIGINT or SIGTERM on its own thread and then closes the
// HTTP front at once. The signals must be blocked in every thread (see
// blockShutdownSignals) so that only this thread receives them.
class SignalWatcher {
 public:
  explicit SignalWatcher(HttpServer& front)
      : thread_([&front] {
          sigset_t signals = shutdownSignals();
          int received = 0;
          sigwait(&signals, &received);
          try {
            front.shutdown();
          } catch (...) {
            // The listener is closed before anything that can throw runs;
            // serving ends either way.
          }
        }) {}
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // Wakes the watcher if no signal came (a no-op shutdown then) and joins it.
  ~SignalWatcher() {
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

  static sigset_t shutdownSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
  }

 private:
  std::thread thread_;
};

void blockShutdownSignals() {
  const sigset_t signals = SignalWatcher::shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

std::int64_t envInt(const char* name, std::int64_t fallback) {
  std::string_view text = environment(name);
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' ||
                           text[0] == '\r' || text[0] == '\v' || text[0] == '\f')) {
    text.remove_prefix(1);
  }
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || negative || number <= 0) {
    return fallback;
  }
  return number;
}

int runEntry(std::span<const std::string> args) {
  // Before any thread starts, so every thread inherits the blocked mask.
  blockShutdownSignals();

  std::int64_t port = envInt("TAVU_NBX_PORT", 8080);
  std::int64_t maxConnections = envInt("TAVU_NBX_MAX_CONNECTIONS", 8192);
  std::string backendURL(environment("HALDOR_BACKEND_URL"));
  std::string dataDir(environment("NBR_AGENT_DATA_DIR"));
  const std::string_view resumeSetting = trimSpace(environment("TAVU_NBX_RESUME_INTERRUPTED"));
  bool resumeInterrupted = resumeSetting != "false" && resumeSetting != "0";
  std::chrono::nanoseconds stallLimit = RunLimits{}.stallLimit;
  if (const std::string_view setting = trimSpace(environment("TAVU_NBX_STALL_LIMIT"));
      !setting.empty()) {
    if (const Result<std::chrono::nanoseconds> parsed = parseDuration(setting)) {
      stallLimit = *parsed;
    }
  }
  const std::string program = args.empty() ? "tavu52-brisk-nbx" : args[0];
  FlagSet flags(program);
  flags.addInt("port", &port, "HTTP 端口");
  flags.addInt("max-connections", &maxConnections, "同时打开的连接数上限");
  flags.addString("backend-url", &backendURL, "Haldor 主项目桥接地址");
  flags.addString("data-dir", &dataDir, "部署记录保存目录");
  flags.addBool("resume-interrupted", &resumeInterrupted, "服务重启后继续未完成的部署");
  flags.addDuration("stall-limit", &stallLimit,
                    "主项目任务多久没有进展即取消并重新开始（如 30m、10s；0 为不限）");
  const FlagSet::ParseResult parsed = flags.parse(args.empty() ? args : args.subspan(1));
  switch (parsed.outcome) {
    case FlagSet::Outcome::Parsed:
      break;
    case FlagSet::Outcome::HelpRequested:
      std::fputs(flags.usage().c_str(), stderr);
      return 0;
    case FlagSet::Outcome::Invalid:
      std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), flags.usage().c_str());
      return 2;
  }
  if (maxConnections < 1) {
    fmt::print(stderr, "invalid value \"{}\" for flag -max-connections: not a positive number\n{}",
               maxConnections, flags.usage());
    return 2;
  }

  // Checked before the data folder is made or the record file read: a start
  // that cannot listen touches nothing on disk.
  const std::string address = fmt::format(":{}", port);
  if (port < 0 || port > 65535) {
    logLine(fmt::format("listen tcp {}: invalid port", address));
    return 1;
  }
  Result<std::unique_ptr<Server>> built =
      NewServer(backendURL, dataDir, Clock::system(), {.stallLimit = stallLimit});
  if (!built) {
    logLine(built.error().text);
    return 1;
  }
  // Kept alive on every way out: background runs may still hold references
  // when the process ends.
  Server& server = *built->release();
  // Half the descriptors stay for the bridge calls, the record file and the
  // runs.
  const std::uint64_t connectionCap =
      std::min(static_cast<std::uint64_t>(maxConnections), raiseOpenFileLimit() / 2);
  Result<std::unique_ptr<HttpServer>> listening =
      HttpServer::listen({.host = "",
                          .port = static_cast<std::uint16_t>(port),
                          .maxConnections = static_cast<std::size_t>(connectionCap)},
                         server.Handler());
  if (!listening) {
    logLine(listening.error().text);
    return 1;
  }
  // Kept alive like the server: connection threads are not waited for either.
  HttpServer& front = *listening->release();
  // Once the listener holds its port, before anything is served.
  if (resumeInterrupted) {
    server.runner().resumeInterrupted();
  } else {
    server.runner().cancelInterruptedHostWork();
  }
  Result<void> served;
  {
    SignalWatcher watcher(front);
    logLine(fmt::format("Tavu NBX listening on {}", address));
    served = front.serve();
  }
  server.Close();
  if (!served) {
    logLine(served.error().text);
    return 1;
  }
  return 0;
}

}  // namespace nbx
