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
#include "nbx/build_settings.h"
#include "nbx/records/record.h"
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

std::string versionLine() {
  return fmt::format("tavu52-brisk-nbx {} ({}) package={} model={}", build::kVersion,
                     build::kRevision, build::kAppPackageId, kModelVersion);
}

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

// The duration an environment variable sets ("30s", "20m"), else
// `fallback`; a value that is not a duration is ignored, as a bad number is.
std::chrono::nanoseconds envDuration(const char* name, std::chrono::nanoseconds fallback) {
  const std::string_view setting = trimSpace(environment(name));
  if (setting.empty()) {
    return fallback;
  }
  const Result<std::chrono::nanoseconds> parsed = parseDuration(setting);
  return parsed ? *parsed : fallback;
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
  std::chrono::nanoseconds stallLimit = envDuration("TAVU_NBX_STALL_LIMIT", RunLimits{}.stallLimit);
  std::chrono::nanoseconds watchInterval =
      envDuration("TAVU_NBX_WATCH_INTERVAL", RunLimits{}.watchInterval);
  std::chrono::nanoseconds healAfter = envDuration("TAVU_NBX_HEAL_AFTER", RunLimits{}.healAfter);
  std::string logFormat(environment("TAVU_NBX_LOG_FORMAT"));
  std::string logLevel(environment("TAVU_NBX_LOG_LEVEL"));
  bool accessLog = false;
  bool showVersion = false;
  const std::string program = args.empty() ? "tavu52-brisk-nbx" : args[0];
  FlagSet flags(program);
  flags.addInt("port", &port, "HTTP 端口");
  flags.addInt("max-connections", &maxConnections, "同时打开的连接数上限");
  flags.addString("backend-url", &backendURL, "Haldor 主项目桥接地址");
  flags.addString("data-dir", &dataDir, "部署记录保存目录");
  flags.addBool("resume-interrupted", &resumeInterrupted, "服务重启后继续未完成的部署");
  flags.addDuration("stall-limit", &stallLimit,
                    "主项目任务多久没有进展即取消并重新开始（如 30m、10s；0 为不限）");
  flags.addDuration("watch-interval", &watchInterval,
                    "多久检查一次已部署 AI 模型的健康状态（如 30s；0 为不检查）");
  flags.addDuration("heal-after", &healAfter,
                    "AI 模型无响应多久后自动重启（如 20m；0 为不自动重启）");
  flags.addString("log-format", &logFormat, "进程日志格式：logfmt 或 json（默认 logfmt）");
  flags.addString("log-level", &logLevel, "进程日志级别：debug、info、warn 或 error（默认 info）");
  flags.addBool("access-log", &accessLog, "每个请求写一行进程日志");
  flags.addBool("version", &showVersion, "打印版本并退出");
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
  if (showVersion) {
    fmt::print("{}\n", versionLine());
    return 0;
  }
  const Result<LogFormat> format = trimSpace(logFormat).empty()
                                       ? Result<LogFormat>(LogFormat::Logfmt)
                                       : parseLogFormat(logFormat);
  const Result<LogLevel> level =
      trimSpace(logLevel).empty() ? Result<LogLevel>(LogLevel::Info) : parseLogLevel(logLevel);
  // The flag's environment default is named too: a wrong platform setting
  // must be found where it was made.
  if (!format) {
    fmt::print(stderr, "-log-format or TAVU_NBX_LOG_FORMAT: {}\n{}", format.error().text,
               flags.usage());
    return 2;
  }
  if (!level) {
    fmt::print(stderr, "-log-level or TAVU_NBX_LOG_LEVEL: {}\n{}", level.error().text,
               flags.usage());
    return 2;
  }
  if (maxConnections < 1) {
    fmt::print(stderr, "invalid value \"{}\" for flag -max-connections: not a positive number\n{}",
               maxConnections, flags.usage());
    return 2;
  }

  // Kept alive like the server below, whose parts write to it to the end.
  const Logger& log = *new Logger(*format, *level);
  // Checked before the data folder is made or the record file read: a start
  // that cannot listen touches nothing on disk.
  const std::string address = fmt::format(":{}", port);
  if (port < 0 || port > 65535) {
    log.error(fmt::format("listen tcp {}: invalid port", address), {{"event", "start_failed"}});
    return 1;
  }
  Result<std::unique_ptr<Server>> built =
      NewServer(backendURL, dataDir, Clock::system(),
                {.stallLimit = stallLimit, .watchInterval = watchInterval, .healAfter = healAfter},
                {.logger = log, .accessLog = accessLog});
  if (!built) {
    log.error(built.error().text, {{"event", "start_failed"}});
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
    log.error(listening.error().text, {{"event", "start_failed"}});
    return 1;
  }
  // Kept alive like the server: connection threads are not waited for either.
  HttpServer& front = *listening->release();
  // Once the listener holds its port, before anything is served.
  const std::size_t loaded = server.state().recordCount();
  std::size_t resumed = 0;
  if (resumeInterrupted) {
    resumed = server.runner().resumeInterrupted();
  } else {
    server.runner().cancelInterruptedHostWork();
  }
  server.runner().startWatching();
  Result<void> served;
  {
    SignalWatcher watcher(front);
    log.info(fmt::format("Tavu NBX listening on {}", address),
             {{"event", "start"},
              {"version", build::kVersion},
              {"revision", build::kRevision},
              {"port", port},
              {"data", server.state().dataDir()},
              {"bridge", server.backendURL()},
              {"records", static_cast<std::int64_t>(loaded)},
              {"resumed", static_cast<std::int64_t>(resumed)}});
    served = front.serve();
  }
  server.Close();
  if (!served) {
    log.error(served.error().text, {{"event", "stop"}});
    return 1;
  }
  log.info("Tavu NBX stopped", {{"event", "stop"}});
  return 0;
}

}  // namespace nbx
