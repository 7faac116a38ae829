/*
 * Declares command-line flags bound to variables of the caller and fills these from the arguments.
 * Each add function records a Flag with just one target pointer set, and that pointer later tells
 * parse() and usage() which kind of flag it is. parse() writes each target as soon as its value is
 * read, so flags before an invalid one keep their new values. Default texts are taken at
 * declaration, so usage() shows the original defaults even after parsing.
 */
#include "base/flags.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "base/time.h"

namespace nbx {

namespace {

// Reads an integer the way the flag syntax allows: sign, then a 0x/0o/0b
// prefix or a leading 0 for octal, and underscores between digits.
std::optional<std::int64_t> parseFlagInt(std::string_view text, std::string& problem) {
  // Stands for every failure below except a number that is well formed but too large.
  problem = "parse error";
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The size check demands a digit after the prefix: a bare "0x" falls to the octal case, which
  // leaves "x" and fails.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16, text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    base = 8, text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2, text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    // "010" is read as 8 and "08" fails, while a lone "0" stays decimal.
    base = 8, text.remove_prefix(1);
  }
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      // An underscore needs a digit before and after it: "1_000" passes, "1__0" and "_1" do not.
      // The prefix is already gone, so "0x_1" fails too.
      if (i == 0 || i + 1 == text.size() || text[i + 1] == '_') {
        return std::nullopt;
      }
      continue;
    }
    digits += text[i];
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  // The sign was removed above and an unsigned from_chars takes no minus, so "--5" is rejected.
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Tested before the range: from_chars runs past all matching digits even on overflow, so a long
  // number with trailing junk is still a parse error.
  if (end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, the same number
  // without its sign is not.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    problem = "value out of range";
    return std::nullopt;
  }
  if (ec != std::errc()) {
    return std::nullopt;
  }
  // Negated as unsigned, because the magnitude of the smallest int64 does not fit the signed type.
  return negative ? static_cast<std::int64_t>(~magnitude + 1)
                  : static_cast<std::int64_t>(magnitude);
}

// The words a boolean flag takes, as the Go flag package reads them.
std::optional<bool> parseFlagBool(std::string_view text) {
  // Only these exact spellings count; "yes" or "tRUE" gives nullopt.
  for (const std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) {
      return true;
    }
  }
  for (const std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) {
      return false;
    }
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::addBool(std::string name, bool* target, std::string help) {
  // False leaves the text empty, so usage() prints no default for it.
  flags_.push_back({.name = std::move(name),
                    .help = std::move(help),
                    .boolTarget = target,
                    .defaultText = *target ? "true" : ""});
}

void FlagSet::addInt(std::string name, std::int64_t* target, std::string help) {
  flags_.push_back({.name = std::move(name),
                    .help = std::move(help),
                    .intTarget = target,
                    .defaultText = *target == 0 ? std::string() : std::to_string(*target)});
}

void FlagSet::addString(std::string name, std::string* target, std::string help) {
  flags_.push_back(
      {.name = std::move(name),
       .help = std::move(help),
       .stringTarget = target,
       .defaultText = target->empty() ? std::string() : fmt::format("\"{}\"", *target)});
}

void FlagSet::addDuration(std::string name, std::chrono::nanoseconds* target, std::string help) {
  flags_.push_back({.name = std::move(name),
                    .help = std::move(help),
                    .durationTarget = target,
                    .defaultText = formatDuration(*target)});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  // The first of two flags with the same name wins. The pointer refers into flags_, so adding a
  // flag may invalidate it.
  for (const Flag& flag : flags_) {
    if (flag.name == name) {
      return &flag;
    }
  }
  return nullptr;
}

FlagSet::ParseResult FlagSet::parse(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" counts as a non-flag argument as well.
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // the first non-flag argument ends the flags
    }
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    // Rejects three dashes and a missing name, as in "---port" or "-=5".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::Invalid, fmt::format("bad flag syntax: {}", arg)};
    }
    std::optional<std::string_view> value;
    // Splits at the first '=', so "-name=a=b" has the value "a=b", and "-name=" has an empty value
    // rather than none.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when no flag of that name is declared, so a program can define its own "h" or
      // "help".
      if (name == "h" || name == "help") {
        return {Outcome::HelpRequested, {}};
      }
      return {Outcome::Invalid, fmt::format("flag provided but not defined: -{}", name)};
    }
    // Handled before the next argument can be taken as a value, so in "-name false" the word
    // "false" ends the flags.
    if (flag->boolTarget != nullptr) {
      const std::optional<bool> on = value ? parseFlagBool(*value) : true;
      // A bare switch is true, so this fails only when a value was given and *value can be read.
      if (!on) {
        return {Outcome::Invalid,
                fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name)};
      }
      *flag->boolTarget = *on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return {Outcome::Invalid, fmt::format("flag needs an argument: -{}", name)};
      }
      // Taken whatever it looks like, so "-port -1" passes "-1" as the value; the increment keeps
      // the loop from reading it as a flag.
      value = args[++i];
    }
    if (flag->stringTarget != nullptr) {
      *flag->stringTarget = std::string(*value);
      continue;
    }
    if (flag->durationTarget != nullptr) {
      const Result<std::chrono::nanoseconds> duration = parseDuration(*value);
      if (!duration) {
        return {Outcome::Invalid,
                fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name)};
      }
      *flag->durationTarget = *duration;
      continue;
    }
    // The other three kinds have been dealt with, so intTarget is the one that is set.
    std::string problem;
    const std::optional<std::int64_t> number = parseFlagInt(*value, problem);
    if (!number) {
      return {Outcome::Invalid,
              fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, problem)};
    }
    *flag->intTarget = *number;
  }
  return {};
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) {
    sorted.push_back(&flag);
  }
  // Sorts pointers, which leaves flags_ in the order of declaration.
  std::ranges::sort(sorted, {}, &Flag::name);
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* flag : sorted) {
    // A switch gets no kind word, as it needs no value.
    const std::string_view kind = flag->intTarget != nullptr        ? " int"
                                  : flag->stringTarget != nullptr   ? " string"
                                  : flag->durationTarget != nullptr ? " duration"
                                                                    : "";
    out += fmt::format("  -{}{}\n    \t{}", flag->name, kind, flag->help);
    if (!flag->defaultText.empty()) {
      out += fmt::format(" (default {})", flag->defaultText);
    }
    out += '\n';
  }
  return out;
}

}  // namespace nbx
