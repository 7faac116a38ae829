// Command-line flags with the usual single- or double-dash forms: "-port 8080",
// "--port=8080", "-port=8080". Parsing stops at the first argument that is not
// a flag, or after "--". Not thread-safe; used once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nbx {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares a flag whose default is the target's current value. The target
  // must outlive parse().
  void addInt(std::string name, std::int64_t* target, std::string help);
  void addString(std::string name, std::string* target, std::string help);
  // A switch: "-name" alone sets it, "-name=false" (or 0, f, F, FALSE, False)
  // clears it; it never takes the next argument as its value.
  void addBool(std::string name, bool* target, std::string help);
  // A duration in Go's form ("30m", "10s", "0"; see parseDuration).
  void addDuration(std::string name, std::chrono::nanoseconds* target, std::string help);

  enum class Outcome { Parsed, HelpRequested, Invalid };
  struct ParseResult {
    Outcome outcome = Outcome::Parsed;
    std::string message;  // for Invalid: what was wrong, without the usage text
  };
  // Integers take an optional sign and a 0x, 0o or 0b prefix (or a leading 0
  // for octal); "-h" and "-help" ask for the usage text.
  ParseResult parse(std::span<const std::string> args);

  // "Usage of <program>:" and one entry per flag, sorted by name, with its
  // help text and its default when that is not empty or zero.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::int64_t* intTarget = nullptr;
    std::string* stringTarget = nullptr;
    bool* boolTarget = nullptr;
    std::chrono::nanoseconds* durationTarget = nullptr;
    std::string defaultText;
  };
  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace nbx
