/*
 * Turns the program's arguments into a CommandLine, or into the exit status to stop with. Bare
 * switches are first rewritten to carry a value, then FlagSet stores the port, host, config path
 * and seed directly and leaves the other flags as text in locals. Each text is then checked in a
 * fixed order and written to the options. The first bad value prints a message with the usage and
 * ends the parse, so a caller does not receive a half-filled CommandLine.
 */
#include "command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/text.h"
#include "base/time.h"
#include "routes.h"

namespace nbx::sim {

namespace {

// Flags that may stand alone. FlagSet wants a value for every flag, so a bare
// switch is rewritten to "-name=true" before parsing.
constexpr std::string_view kSwitches[] = {
    "fail-download-disk-full", "fail-start",   "health-never-passes", "conflict", "protected",
    "no-selective-stop",       "log-requests",
};

// Compares the whole argument after its dashes with kSwitches: "--conflict" becomes
// "-conflict=true", while "-conflict=false" matches no name and passes through unchanged.
// Arguments after a bare "--" are copied as they are, even when they look like switches.
std::vector<std::string> expandSwitches(std::span<const std::string> args) {
  std::vector<std::string> out;
  bool flagsEnded = false;
  for (const std::string& arg : args) {
    std::string_view name = arg;
    // The size test keeps a lone "-" from being taken for a flag with an empty name, which would
    // read as the "--" that ends the flags.
    if (!flagsEnded && name.size() > 1 && name[0] == '-') {
      name.remove_prefix(name.starts_with("--") ? 2 : 1);
      if (name.empty()) {
        flagsEnded = true;  // "--"
      } else if (std::ranges::find(kSwitches, name) != std::end(kSwitches)) {
        out.push_back(fmt::format("-{}=true", name));
        // Skips the push below; otherwise the bare form would follow its rewritten one.
        continue;
      }
    }
    out.push_back(arg);
  }
  return out;
}

// A whole text as a number; false for anything else, trailing text included.
template <class T>
bool wholeNumber(std::string_view text, T& out) {
  // from_chars reports success for a numeric prefix, so the end pointer has to be compared too:
  // "90x" stops at "x" and is refused. An empty text fails with an error code. `out` may already
  // hold the prefix when false is returned, so callers use it only on true.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Simulated seconds: a plain number of seconds ("90", "2.5") or a duration
// ("90s", "10m", "1h30m"). Negative and endless values are refused.
std::optional<SimSeconds> parseSimSeconds(std::string_view text) {
  double seconds = 0;
  // The plain number goes first. "2.5" ends here, whereas "1h30m" leaves text after the 1 and goes
  // on to parseDuration, which yields 5400 seconds and replaces the partial value.
  if (!wholeNumber(text, seconds)) {
    Result<std::chrono::nanoseconds> duration = parseDuration(text);
    if (!duration) {
      return std::nullopt;
    }
    seconds = std::chrono::duration<double>(*duration).count();
  }
  // from_chars reads "inf" and "nan" as doubles, so they get this far. NaN would also pass a plain
  // `seconds < 0` test, as comparisons with it are false.
  if (!std::isfinite(seconds) || seconds < 0) {
    return std::nullopt;
  }
  return seconds;
}

// The fields of a "A:B[:C]" flag value.
std::vector<std::string_view> colonFields(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::string_view rest = text;;) {
    const std::size_t colon = rest.find(':');
    // Without a further colon the position is npos, and substr then takes the whole rest, so the
    // last field needs no case of its own.
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) {
      return parts;
    }
    rest.remove_prefix(colon + 1);
  }
}

// "KIND:AFTER[:TIMES]", KIND crash or hang, TIMES at least 1.
std::optional<ServiceFault> parseServiceFault(std::string_view text) {
  const std::vector<std::string_view> parts = colonFields(text);
  if (parts.size() != 2 && parts.size() != 3) {
    return std::nullopt;
  }
  ServiceFault fault;
  if (parts[0] == "crash") {
    fault.kind = ServiceFaultKind::Crash;
  } else if (parts[0] == "hang") {
    fault.kind = ServiceFaultKind::Hang;
  } else {
    return std::nullopt;
  }
  const std::optional<SimSeconds> after = parseSimSeconds(parts[1]);
  if (!after) {
    return std::nullopt;
  }
  fault.after = *after;
  // With two fields `times` keeps the default of ServiceFault. A third field must be a whole
  // number, so an empty one, "0" and "2.5" are all refused.
  if (parts.size() == 3 && (!wholeNumber(parts[2], fault.times) || fault.times < 1)) {
    return std::nullopt;
  }
  return fault;
}

// A switch's value; an empty text is a switch left off.
std::optional<bool> parseBool(std::string_view text) {
  const std::string lower = asciiLower(text);
  if (lower.empty()) {
    return false;
  }
  if (lower == "true" || lower == "t" || lower == "1") {
    return true;
  }
  if (lower == "false" || lower == "f" || lower == "0") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

std::expected<CommandLine, int> parseCommandLine(std::string_view program,
                                                 std::span<const std::string> args) {
  CommandLine line;
  // Kept as text so that fractions such as "0.5" can be given; the default passes through the same
  // check as a value from the command line.
  std::string speed = "24";
  std::int64_t seed = 1;
  std::string diskFull;
  std::string failStart;
  std::string healthNever;
  std::string conflict;
  std::string protectedProcesses;
  std::string noSelectiveStop;
  std::string logRequests;
  std::string bridgeErrors;
  std::string bridgeErrorsActing;
  std::string stall;
  std::string serviceFault;

  FlagSet flags{std::string(program)};
  flags.addInt("port", &line.port, "HTTP port of the simulated bridge");
  flags.addString("host", &line.host, "listen address (default: every interface)");
  flags.addString("config", &line.configPath,
                  "JSON file with the pods: {\"pods\": [...], \"users\": {\"id\": [...]}}");
  flags.addString("speed", &speed,
                  "simulated seconds per real second; 24 downloads the 137 GB archive in about a "
                  "minute, 1 runs at the pace of real hardware");
  flags.addInt("seed", &seed, "seed for the -bridge-errors dice");
  flags.addString("fail-download-disk-full", &diskFull,
                  "switch: each user's download fails part-way with a full disk until an image "
                  "cleanup on one of their pods");
  flags.addString("fail-start", &failStart,
                  "switch: every service start fails while the KV cache is set up; "
                  "-fail-start=N fails only the first N starts on each pod");
  flags.addString("health-never-passes", &healthNever,
                  "switch: the started model service never passes the health probe");
  flags.addString("conflict", &conflict,
                  "switch: every pod also runs the old debug service of the model (replaceable)");
  flags.addString("protected", &protectedProcesses,
                  "switch: every pod also runs an Ollama model and another model service "
                  "(protected)");
  flags.addString("no-selective-stop", &noSelectiveStop,
                  "switch: the host does not offer stopping single services");
  flags.addString("log-requests", &logRequests, "switch: log one line per request");
  flags.addString(
      "bridge-errors", &bridgeErrors,
      fmt::format("endpoints whose calls the host refuses without acting (503; a read may also "
                  "get 500), e.g. \"deploy-progress:0.3,health\" or \"0.1\" for all; "
                  "endpoints: {}",
                  fmt::join(endpointNames(), ", ")));
  flags.addString("stall", &stall,
                  "STEP:PERCENT[:JOBS], STEP download or load: the first JOBS jobs (default 1) "
                  "of that kind per identity stand still at PERCENT until cancelled");
  flags.addString("service-fault", &serviceFault,
                  "KIND:AFTER[:TIMES], KIND crash or hang: AFTER simulated seconds (90, 90s, "
                  "10m) after a model service became healthy, its process exits and the "
                  "container restarts it, TIMES times in all (default 1), or it stops answering "
                  "until stopped or deployed again, in the first TIMES deploys");
  flags.addString("bridge-errors-acting", &bridgeErrorsActing,
                  "like -bridge-errors, but the host carries out the call and then answers 500 "
                  "with the body it would have sent");

  // Prints the problem, then the usage, and yields status 2. The length is passed to "%.*s"
  // because a string_view need not end in a null character.
  const auto invalid = [&](std::string_view message) {
    std::fprintf(stderr, "%.*s\n%s", static_cast<int>(message.size()), message.data(),
                 flags.usage().c_str());
    return std::unexpected(2);
  };

  const std::vector<std::string> expanded = expandSwitches(args);
  const FlagSet::ParseResult parsed = flags.parse(expanded);
  switch (parsed.outcome) {
    case FlagSet::Outcome::Parsed:
      break;
    // Asking for help is no failure, hence status 0, though the usage still goes to stderr.
    case FlagSet::Outcome::HelpRequested:
      std::fputs(flags.usage().c_str(), stderr);
      return std::unexpected(0);
    case FlagSet::Outcome::Invalid:
      return invalid(parsed.message);
  }

  double factor = 0;
  const auto [end, ec] = std::from_chars(speed.data(), speed.data() + speed.size(), factor);
  // Written as `!(factor > 0)` rather than `factor <= 0` so that NaN is refused as well.
  if (ec != std::errc() || end != speed.data() + speed.size() || !(factor > 0)) {
    return invalid(
        fmt::format("invalid value {} for flag -speed: want a number above 0", quote(speed)));
  }
  line.speed = factor;
  // The flag is signed and the option unsigned, so a negative seed wraps: -1 becomes 2^64 - 1 and
  // is still a usable, repeatable seed.
  line.options.seed = static_cast<std::uint64_t>(seed);

  // Plain on/off switches, each with its name for the message, its text and the field it sets. The
  // rows refer to locals and to `line`, so the table must not outlive this call. -fail-start and
  // -no-selective-stop are handled below, as one also takes a count and the other is inverted.
  const struct {
    std::string_view name;
    const std::string& text;
    bool* target;
  } switches[] = {
      {"fail-download-disk-full", diskFull, &line.options.downloadDiskFull},
      {"health-never-passes", healthNever, &line.options.healthNeverPasses},
      {"conflict", conflict, &line.options.replaceableConflict},
      {"protected", protectedProcesses, &line.options.protectedProcesses},
      {"log-requests", logRequests, &line.logRequests},
  };
  for (const auto& s : switches) {
    const std::optional<bool> value = parseBool(s.text);
    if (!value) {
      return invalid(
          fmt::format("invalid value {} for flag -{}: want true or false", quote(s.text), s.name));
    }
    *s.target = *value;
  }
  const std::optional<bool> noSelective = parseBool(noSelectiveStop);
  if (!noSelective) {
    return invalid(fmt::format("invalid value {} for flag -no-selective-stop: want true or false",
                               quote(noSelectiveStop)));
  }
  // The flag is negative and the option positive: with the switch left off, parseBool gives false
  // and selectiveStop becomes true.
  line.options.selectiveStop = !*noSelective;

  // -fail-start is a switch or a count of starts to fail; a number is always
  // a count, so "-fail-start=1" fails only the first start.
  std::int64_t count = 0;
  const auto [countEnd, countEc] =
      std::from_chars(failStart.data(), failStart.data() + failStart.size(), count);
  // The number is tried before the truth value because parseBool also accepts "1" and "0". A
  // negative number or one too large for the type fails here, then fails parseBool as well, and is
  // refused.
  if (countEc == std::errc() && countEnd == failStart.data() + failStart.size() && count >= 0) {
    line.options.failStarts = count;
  } else if (const std::optional<bool> every = parseBool(failStart)) {
    // -1 stands for every start and 0 for none. The bare switch arrives as "true" from
    // expandSwitches and so gives -1.
    line.options.failStarts = *every ? -1 : 0;
  } else {
    return invalid(fmt::format("invalid value {} for flag -fail-start: want true, false or a count",
                               quote(failStart)));
  }

  // Both plans are read against endpointNames(), the list the usage text prints, so a name shown
  // there is one the parser is given. They stay in separate options because one refuses the call
  // and the other carries it out first.
  Result<BridgeErrorPlan> plan = parseBridgeErrors(bridgeErrors, endpointNames());
  if (!plan) {
    return invalid(fmt::format("invalid value for flag -bridge-errors: {}", plan.error().text));
  }
  line.options.bridgeErrors = *std::move(plan);
  Result<BridgeErrorPlan> acting = parseBridgeErrors(bridgeErrorsActing, endpointNames());
  if (!acting) {
    return invalid(
        fmt::format("invalid value for flag -bridge-errors-acting: {}", acting.error().text));
  }
  line.options.bridgeErrorsActing = *std::move(acting);
  if (!stall.empty()) {
    std::int64_t percent = -1;
    std::int64_t jobs = 1;
    const std::vector<std::string_view> parts = colonFields(stall);
    // The order of the terms matters: the size test guards parts[1], and parts[2] is read only
    // when there are three fields. "download:40:2" sets downloadStall to percent 40 and jobs 2 and
    // leaves loadStall alone; "load:100" is still in range and keeps jobs at 1.
    const bool valid = (parts.size() == 2 || parts.size() == 3) &&
                       (parts[0] == "download" || parts[0] == "load") &&
                       wholeNumber(parts[1], percent) && percent >= 0 && percent <= 100 &&
                       (parts.size() == 2 || (wholeNumber(parts[2], jobs) && jobs >= 1));
    if (!valid) {
      return invalid(fmt::format(
          "invalid value {} for flag -stall: want download|load:PERCENT[:JOBS]", quote(stall)));
    }
    (parts[0] == "download" ? line.options.downloadStall : line.options.loadStall) =
        JobStall{.percent = percent, .jobs = jobs};
  }
  // An empty text means the flag was not given and leaves the option unset, so the test inside can
  // take an unset option as a parse failure.
  if (!serviceFault.empty()) {
    line.options.serviceFault = parseServiceFault(serviceFault);
    if (!line.options.serviceFault) {
      return invalid(
          fmt::format("invalid value {} for flag -service-fault: want crash|hang:AFTER[:TIMES]",
                      quote(serviceFault)));
    }
  }
  return line;
}

}  // namespace nbx::sim
