// The process log: one line per event on stderr, structured as key=value
// pairs (logfmt) or as one JSON object per line, with a time, a level and a
// message first. The platform keeps an app's output as its log, so an
// operator reads what the service did there.
//
// Thread rule: a Logger is safe from any thread; each line goes to its sink
// in one call, one line at a time and in the order the lines were ready, so
// lines written at once stay whole. log() returns once its line has reached
// the sink. No lock is held while the sink runs.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace nbx {

enum class LogLevel { Debug, Info, Warn, Error };
enum class LogFormat { Logfmt, Json };

// "debug", "info", "warn", "error"; "logfmt", "json". Any case; an error
// that lists the words otherwise.
Result<LogLevel> parseLogLevel(std::string_view word);
Result<LogFormat> parseLogFormat(std::string_view word);
std::string_view logLevelWord(LogLevel level);

// One key of a line and its value: text, a whole number or a flag.
struct LogField {
  using Value = std::variant<std::string, std::int64_t, bool>;
  std::string_view key;
  Value value;

  LogField(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  LogField(std::string_view k, std::int64_t v) : key(k), value(v) {}
  LogField(std::string_view k, int v) : key(k), value(std::int64_t{v}) {}
  LogField(std::string_view k, bool v) : key(k), value(v) {}
};

// One line, without its line feed: `time`, `level` and `msg` first, then
// the fields in order. logfmt quotes a value that is empty or holds a blank,
// '=', '"' or a control character; JSON writes numbers and flags bare.
std::string formatLogLine(LogFormat format, const Time& time, LogLevel level, std::string_view msg,
                          const std::vector<LogField>& fields);

class Logger {
 public:
  // Receives each whole line, with its line feed.
  using Sink = std::function<void(std::string_view line)>;

  // Lines at `level` and above go to `sink` (stderr when empty), stamped
  // with `clock`'s wall time; the clock must outlive the logger. The sink
  // must not log: that line would wait forever for the call it came from.
  Logger(LogFormat format, LogLevel level, const Clock& clock = Clock::system(), Sink sink = {});

  // A logger that writes nothing: for servers built without one (tests).
  static const Logger& silent();

  bool enabled(LogLevel level) const { return sink_ && level >= level_; }
  void log(LogLevel level, std::string_view msg, std::vector<LogField> fields = {}) const;
  void debug(std::string_view msg, std::vector<LogField> fields = {}) const {
    log(LogLevel::Debug, msg, std::move(fields));
  }
  void info(std::string_view msg, std::vector<LogField> fields = {}) const {
    log(LogLevel::Info, msg, std::move(fields));
  }
  void warn(std::string_view msg, std::vector<LogField> fields = {}) const {
    log(LogLevel::Warn, msg, std::move(fields));
  }
  void error(std::string_view msg, std::vector<LogField> fields = {}) const {
    log(LogLevel::Error, msg, std::move(fields));
  }

 private:
  struct Silent {};
  explicit Logger(Silent);

  // Takes the next turn at the sink and waits for it.
  void awaitSinkTurn() const EXCLUDES(turnMu_);
  // Hands the sink to the next turn.
  void passSinkTurn() const EXCLUDES(turnMu_);

  const LogFormat format_;
  const LogLevel level_;
  const Clock& clock_;
  const Sink sink_;  // empty: silent

  // Lines reach the sink one at a time (a pipe keeps only writes of up to
  // 4 KiB whole), in the order they took their turns. A turn is a number, not
  // a held lock: turnMu_ guards the two counters alone and is never held
  // while the sink runs. Invariant: sinkTurn_ <= nextTurn_; while they
  // differ, a line is at the sink or on its way there.
  mutable Mutex turnMu_;
  mutable CondVar turnPassed_;
  mutable std::uint64_t nextTurn_ GUARDED_BY(turnMu_) = 0;  // the turn the next line takes
  mutable std::uint64_t sinkTurn_ GUARDED_BY(turnMu_) = 0;  // the turn whose line may be written
};

}  // namespace nbx
