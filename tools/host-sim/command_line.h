// The simulator's command line. Read once at start-up; not thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "sim_config.h"

namespace nbx::sim {

struct CommandLine {
  std::int64_t port = 40794;
  std::string host;  // listen address; empty: every interface
  std::string configPath;
  bool logRequests = false;
  // Simulated seconds per real second. 24 makes the 137 GB archive download
  // take about a minute and a whole deployment a little over two.
  double speed = 24;
  SimOptions options;
};

// Parses the arguments after the program name. On -h it prints the usage and
// yields exit status 0; on a bad flag it prints the problem and the usage and
// yields 2. Switches ("-fail-start") take no value; "-fail-start=false" turns
// one off and "-fail-start=2" limits the failures to the first two starts.
std::expected<CommandLine, int> parseCommandLine(std::string_view program,
                                                 std::span<const std::string> args);

}  // namespace nbx::sim
