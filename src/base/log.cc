/*
 * Formats an event as one line and hands it to a sink, stderr by default. Logger::log drops lines
 * below its level, builds the text on the calling thread, waits for its numbered turn, calls the
 * sink and passes the turn on. Since turns are taken after formatting, lines follow the order in
 * which they were ready, and their times may be slightly out of order.
 */
#include "base/log.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/scope_exit.h"
#include "base/text.h"

namespace nbx {

namespace {

// Indexed by the value of LogLevel: parseLogLevel casts the index to a level and logLevelWord goes
// the other way, so the order must match the enum.
constexpr std::string_view kLevelWords[] = {"debug", "info", "warn", "error"};

// The whole line, in as few writes as stderr takes.
void writeStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    // A signal interrupted the call before any byte was taken, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;  // nowhere left to say it
    }
    // write() may take only part: if 60 of 100 bytes went out, the loop goes on with the other 40.
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Bare only for printable ASCII without blanks, '=' or '"': anything else
// (user text, host errors, paths) is quoted with JSON escapes, so no value
// can break its line or pose as another key.
bool needsQuotes(std::string_view value) {
  if (value.empty()) {
    return true;
  }
  for (const char c : value) {
    // A plain char may be signed, which would make UTF-8 bytes negative; as unsigned, 0xE5 is 229
    // and meets the 0x7f test.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || c == '=' || c == '"' || byte >= 0x7f) {
      return true;
    }
  }
  return false;
}

// Starts with a blank, so something must already stand on the line. The key is written as it is;
// only text values are checked for quoting.
void appendLogfmt(std::string& out, std::string_view key, const LogField::Value& value) {
  out += ' ';
  out += key;
  out += '=';
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (needsQuotes(*text)) {
      json::appendQuoted(out, *text);
    } else {
      out += *text;
    }
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    out += fmt::format("{}", *number);
  } else {
    // The other two alternatives are ruled out by now, so this get cannot throw; a fourth type in
    // LogField::Value would need its own branch here and in appendJSON.
    out += std::get<bool>(value) ? "true" : "false";
  }
}

// Starts with a comma, so the object must already hold a member; formatLogLine writes time first.
void appendJSON(std::string& out, std::string_view key, const LogField::Value& value) {
  out += ',';
  json::appendQuoted(out, key);
  out += ':';
  if (const auto* text = std::get_if<std::string>(&value)) {
    json::appendQuoted(out, *text);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    out += fmt::format("{}", *number);
  } else {
    out += std::get<bool>(value) ? "true" : "false";
  }
}

// The time as operators read it: UTC, milliseconds.
std::string logTime(const Time& time) {
  // With zero nanoseconds the text has no fraction and ends in "Z", so the milliseconds can be put
  // in its place.
  std::string text = formatRFC3339(Time(time.seconds(), 0));
  text.pop_back();  // the "Z"
  // The division cuts and does not round, so 999'999'999 ns stays .999 within its second. Padding
  // turns 5 ms into .005.
  return fmt::format("{}.{:03}Z", text, time.nanos() / 1'000'000);
}

}  // namespace

Result<LogLevel> parseLogLevel(std::string_view word) {
  const std::string lower = asciiLower(trimSpace(word));
  for (std::size_t i = 0; i < std::size(kLevelWords); ++i) {
    if (lower == kLevelWords[i]) {
      return static_cast<LogLevel>(i);
    }
  }
  // Quotes the word as given, not the trimmed, lower-case copy used for matching.
  return fail(errorf("unknown log level {}: want debug, info, warn or error", quote(word)));
}

Result<LogFormat> parseLogFormat(std::string_view word) {
  const std::string lower = asciiLower(trimSpace(word));
  if (lower == "logfmt") {
    return LogFormat::Logfmt;
  }
  if (lower == "json") {
    return LogFormat::Json;
  }
  return fail(errorf("unknown log format {}: want logfmt or json", quote(word)));
}

std::string_view logLevelWord(LogLevel level) { return kLevelWords[static_cast<int>(level)]; }

std::string formatLogLine(LogFormat format, const Time& time, LogLevel level, std::string_view msg,
                          const std::vector<LogField>& fields) {
  std::string out;
  if (format == LogFormat::Json) {
    out += "{\"time\":";
    json::appendQuoted(out, logTime(time));
    appendJSON(out, "level", std::string(logLevelWord(level)));
    appendJSON(out, "msg", std::string(msg));
    for (const LogField& field : fields) {
      appendJSON(out, field.key, field.value);
    }
    out += '}';
    return out;
  }
  out += "time=";
  out += logTime(time);
  appendLogfmt(out, "level", std::string(logLevelWord(level)));
  appendLogfmt(out, "msg", std::string(msg));
  for (const LogField& field : fields) {
    appendLogfmt(out, field.key, field.value);
  }
  return out;
}

// An empty sink is replaced by writeStderr, so sink_ is empty only in a logger built from Silent.
Logger::Logger(LogFormat format, LogLevel level, const Clock& clock, Sink sink)
    : format_(format), level_(level), clock_(clock), sink_(sink ? std::move(sink) : writeStderr) {}

// The empty sink_ makes enabled() false at every level, so log() returns before it reads the clock
// or takes a turn.
Logger::Logger(Silent)
    : format_(LogFormat::Logfmt), level_(LogLevel::Error), clock_(Clock::system()), sink_() {}

const Logger& Logger::silent() {
  static const Logger quiet{Silent{}};
  return quiet;
}

void Logger::log(LogLevel level, std::string_view msg, std::vector<LogField> fields) const {
  if (!enabled(level)) {
    return;
  }
  std::string line = formatLogLine(format_, clock_.wallNow(), level, msg, fields);
  // Added before the sink call so that the line and its feed arrive together.
  line += '\n';
  // A turn once taken must be passed on, or every later line waits for good; the guard therefore
  // follows directly.
  awaitSinkTurn();
  // Passed on however the sink returns: a sink that threw must not hold up
  // every later line.
  const ScopeExit passOn([this] { passSinkTurn(); });
  sink_(line);
}

void Logger::awaitSinkTurn() const {
  MutexLock lock(turnMu_);
  const std::uint64_t turn = nextTurn_++;
  // A line that took turn 5 waits until sinkTurn_ is 5. The wait releases turnMu_, so others can
  // take turns or pass theirs on meanwhile.
  turnPassed_.wait(turnMu_, [&]() REQUIRES(turnMu_) { return sinkTurn_ == turn; });
}

void Logger::passSinkTurn() const {
  MutexLock lock(turnMu_);
  ++sinkTurn_;
  // Each waiter waits for a different number, so all are woken; waking just one might reach a line
  // whose turn has not come.
  turnPassed_.notifyAll();
}

}  // namespace nbx
