// tavu-host-sim: a simulated host bridge. It answers every bridge endpoint
// the service calls, with pods, downloads, image loads and service starts that
// advance in (scaled) time, so the service can be run and watched without pods.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/http_server.h"
#include "base/log.h"
#include "command_line.h"
#include "host.h"
#include "routes.h"
#include "sim_config.h"

namespace {

int run(const std::vector<std::string>& args) {
  using namespace nbx;
  using namespace nbx::sim;
  static const Logger log(LogFormat::Logfmt, LogLevel::Info);
  const std::string program = args.empty() ? "tavu-host-sim" : args[0];
  auto line = parseCommandLine(
      program, args.empty() ? std::span<const std::string>() : std::span(args).subspan(1));
  if (!line) {
    return line.error();
  }
  SimConfig config = defaultConfig();
  if (!line->configPath.empty()) {
    Result<SimConfig> loaded = loadConfig(line->configPath);
    if (!loaded) {
      log.error(loaded.error().text);
      return 1;
    }
    config = *std::move(loaded);
  }
  const std::string address = fmt::format("{}:{}", line->host, line->port);
  if (line->port < 0 || line->port > 65535) {
    log.error(fmt::format("listen tcp {}: invalid port", address));
    return 1;
  }

  Pace pace;
  pace.speed = line->speed;
  const double unixNow =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto host = std::make_unique<Host>(std::move(config), line->options, pace,
                                     &std::chrono::steady_clock::now, unixNow);
  Result<std::unique_ptr<HttpServer>> server = HttpServer::listen(
      {.host = line->host, .port = static_cast<std::uint16_t>(line->port)},
      makeBridgeHandler(*host, line->options, line->logRequests ? &log : nullptr));
  if (!server) {
    log.error(server.error().text);
    return 1;
  }
  log.info(fmt::format("tavu-host-sim listening on {}", address));
  if (Result<void> served = (*server)->serve(); !served) {
    log.error(served.error().text);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const int status = run(args);
  // Deploy requests may still be waiting on their threads; end without
  // running destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
