#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.h"

namespace nbx::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// A line break and the indent of the usual depths after it.
constexpr std::array<char, 65> kBreakAndIndent = [] {
  std::array<char, 65> text{};
  text.fill(' ');
  text[0] = '\n';
  return text;
}();

// A byte a JSON string carries as it is: printable ASCII other than the
// quote, the backslash and the HTML-sensitive < > &.
constexpr bool isPlainAscii(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\' && byte != '<' && byte != '>' &&
         byte != '&';
}

constexpr std::uint64_t kEveryByte = 0x0101'0101'0101'0101;  // 0x01 in each of the eight bytes
constexpr std::uint64_t kHighBits = 0x8080'8080'8080'8080;

// Nonzero when a byte of `word` is below `limit` (at most 0x80). Exact as a
// yes-or-no answer: a borrow only starts at a byte that is below.
constexpr std::uint64_t bytesBelow(std::uint64_t word, std::uint64_t limit) {
  return (word - kEveryByte * limit) & ~word & kHighBits;
}

// True when a byte of `word` is not plain ASCII, tested on all eight at once.
constexpr bool hasNonPlainByte(std::uint64_t word) {
  // Setting one bit folds two special bytes into one equality test: '"'
  // (0x22) and '&' (0x26) both become 0x26, '<' (0x3c) and '>' (0x3e) 0x3e.
  const auto equalAfterSetting = [word](std::uint64_t bit, std::uint64_t value) {
    return bytesBelow((word | kEveryByte * bit) ^ (kEveryByte * value), 1);
  };
  return ((word & kHighBits) | bytesBelow(word, 0x20) | equalAfterSetting(0x04, 0x26) |
          equalAfterSetting(0x02, 0x3e) | equalAfterSetting(0, '\\')) != 0;
}

// The first byte at or after `p` that is not plain ASCII, or `end`.
const char* skipPlainAscii(const char* p, const char* end) {
  // Eight bytes at a time; the byte loop then covers at most one word.
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (hasNonPlainByte(word)) {
      break;
    }
    p += 8;
  }
  while (p != end && isPlainAscii(static_cast<unsigned char>(*p))) {
    ++p;
  }
  return p;
}

// Past the well-formed three-byte sequences that start at `p` (most
// non-ASCII text), which need no full decode; U+2028 and U+2029 (E2 80 A8/A9)
// stop the run, as they need escapes.
const char* skipThreeByteRun(const char* p, const char* end) {
  while (end - p >= 3) {
    const auto lead = static_cast<unsigned char>(p[0]);
    const auto second = static_cast<unsigned char>(p[1]);
    const auto third = static_cast<unsigned char>(p[2]);
    if (lead < 0xE1 || lead > 0xEC || (second & 0xC0) != 0x80 || (third & 0xC0) != 0x80 ||
        (lead == 0xE2 && second == 0x80 && (third == 0xA8 || third == 0xA9))) {
      break;
    }
    p += 3;
  }
  return p;
}

// Appends the escape of `cp`, a character that a JSON string cannot carry as
// it is (invalid bytes arrive as U+FFFD).
void appendEscape(std::string& out, char32_t cp) {
  switch (cp) {
    case U'"':
      out += "\\\"";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    default:
      // Other controls, the HTML-sensitive characters, the line separators
      // and invalid bytes are written as \u escapes.
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHexDigits[(cp >> shift) & 0xF];
      }
  }
}

std::string_view kindName(const nlohmann::json& in) {
  if (in.is_number()) {
    return "number";
  }
  return in.type_name();  // "string", "boolean", "array", "object"
}

std::string valueText(const nlohmann::json& in) {
  return in.is_number() ? fmt::format("number {}", in.dump()) : std::string(kindName(in));
}

Error typeError(const nlohmann::json& in, std::string_view where, std::string_view wanted) {
  if (where.empty()) {
    return errorf("json: cannot unmarshal {} into a value of type {}", valueText(in), wanted);
  }
  return errorf("json: cannot unmarshal {} into member \"{}\" of type {}", valueText(in), where,
                wanted);
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
Error parseError(const std::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (const std::size_t end = text.find("] "); end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  return errorf("{}", text);
}

template <class Int>
Result<void> readInteger(const nlohmann::json& in, Int& out, std::string_view where,
                         std::string_view wanted) {
  if (in.is_null()) {
    return {};
  }
  if (in.is_number_unsigned()) {
    const auto value = in.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return fail(typeError(in, where, wanted));
    }
    out = static_cast<Int>(value);
    return {};
  }
  if (in.is_number_integer()) {
    const auto value = in.get<std::int64_t>();
    if (value < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (value > 0 && static_cast<std::uint64_t>(value) >
                          static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))) {
      return fail(typeError(in, where, wanted));
    }
    out = static_cast<Int>(value);
    return {};
  }
  return fail(typeError(in, where, wanted));
}

void writeDom(Writer& w, const nlohmann::json& in) {
  switch (in.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.null();
      return;
    case nlohmann::json::value_t::boolean:
      w.boolean(in.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.integer(in.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.unsignedInteger(in.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.number(in.get<double>());
      return;
    case nlohmann::json::value_t::string:
      w.string(in.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array:
      w.beginArray();
      for (const nlohmann::json& item : in) {
        writeDom(w, item);
      }
      w.endArray();
      return;
    case nlohmann::json::value_t::object:
      w.beginObject();
      for (const auto& [key, item] : in.items()) {  // std::map: keys in byte order
        w.key(key);
        writeDom(w, item);
      }
      w.endObject();
      return;
    case nlohmann::json::value_t::binary:
      w.null();
      return;
  }
}

}  // namespace

// ---- Writer ----

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  const char* const end = text.data() + text.size();
  const char* copied = text.data();  // `out` holds the text up to here
  const auto copyUpTo = [&](const char* p) {
    out.append(copied, static_cast<std::size_t>(p - copied));
  };
  const char* p = text.data();
  while (p != end) {
    // Bytes that need no escape are passed over in runs and copied together
    // before the next escape; only the rest is decoded.
    if (const char* past = skipPlainAscii(p, end); past != p) {
      p = past;
      continue;
    }
    if (const char* past = skipThreeByteRun(p, end); past != p) {
      p = past;
      continue;
    }
    const DecodedCodePoint cp = decodeUtf8(std::string_view(p, static_cast<std::size_t>(end - p)));
    const bool invalid = cp.value == kInvalidCodePoint && cp.length == 1;
    if (static_cast<unsigned char>(*p) >= 0x80 && !invalid && cp.value != 0x2028 &&
        cp.value != 0x2029) {
      p += cp.length;
      continue;
    }
    copyUpTo(p);
    appendEscape(out, cp.value);
    p += cp.length;
    copied = p;
  }
  copyUpTo(end);
  out += '"';
}

std::string formatNumber(double value) {
  if (!std::isfinite(value)) {
    return "null";  // JSON has no form for these; callers never produce them
  }
  char buffer[64];
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (!plain) {
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

void Writer::newline() {
  if (indentWidth_ == 0) {
    return;
  }
  // The break and the indent are copied from one constant in one append, as
  // this runs for every line; deeper indents than it holds are filled.
  const std::size_t indent = levels_.size() * static_cast<std::size_t>(indentWidth_);
  if (indent < kBreakAndIndent.size()) {
    out_.append(kBreakAndIndent.data(), indent + 1);
  } else {
    out_ += '\n';
    out_.append(indent, ' ');
  }
}

void Writer::spillIfFull() {
  if (out_.size() > spillBytes_) [[unlikely]] {
    handOver();
  }
}

void Writer::handOver() {
  sink_(out_);
  out_.clear();  // keeps the capacity for the next piece
}

void Writer::finish() {
  if (sink_ && !out_.empty()) {
    handOver();
  }
}

void Writer::beforeValue() {
  spillIfFull();
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) {
    return;
  }
  if (!levels_.back().empty) {
    out_ += ',';
  }
  levels_.back().empty = false;
  newline();
}

void Writer::close(char bracket) {
  spillIfFull();
  const bool wasEmpty = levels_.back().empty;
  levels_.pop_back();
  if (!wasEmpty) {
    newline();
  }
  out_ += bracket;
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void Writer::unsignedInteger(std::uint64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void Writer::number(double value) {
  beforeValue();
  out_ += formatNumber(value);
}

void Writer::string(std::string_view value) {
  beforeValue();
  appendQuoted(out_, value);
}

void Writer::time(const Time& value) {
  beforeValue();
  out_ += '"';
  appendRFC3339(out_, value);
  out_ += '"';
}

void Writer::raw(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  writeDom(*this, value);
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  levels_.push_back({});
}

void Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_ += indentWidth_ > 0 ? ": " : ":";
  afterKey_ = true;
}

void Writer::endObject() { close('}'); }

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  levels_.push_back({});
}

void Writer::endArray() { close(']'); }

// ---- Reader ----

Result<void> parse(std::string_view text, Extent extent,
                   const std::function<Result<void>(const nlohmann::json&)>& consume) {
  nlohmann::json document;
  try {
    if (extent == Extent::WholeText) {
      document = nlohmann::json::parse(text);
    } else {
      // The stream form reads one value and leaves the rest unread.
      std::istringstream in{std::string(text)};
      in >> document;
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(parseError(e));
  }
  return consume(document);
}

Result<void> read(const nlohmann::json& in, bool& out, std::string_view where, Members) {
  if (in.is_null()) {
    return {};
  }
  if (!in.is_boolean()) {
    return fail(typeError(in, where, "boolean"));
  }
  out = in.get<bool>();
  return {};
}

Result<void> read(const nlohmann::json& in, std::int64_t& out, std::string_view where, Members) {
  return readInteger(in, out, where, "integer");
}

Result<void> read(const nlohmann::json& in, std::int32_t& out, std::string_view where, Members) {
  return readInteger(in, out, where, "integer");
}

Result<void> read(const nlohmann::json& in, std::uint64_t& out, std::string_view where, Members) {
  return readInteger(in, out, where, "unsigned integer");
}

Result<void> read(const nlohmann::json& in, double& out, std::string_view where, Members) {
  if (in.is_null()) {
    return {};
  }
  if (!in.is_number()) {
    return fail(typeError(in, where, "number"));
  }
  out = in.get<double>();
  return {};
}

Result<void> read(const nlohmann::json& in, std::string& out, std::string_view where, Members) {
  if (in.is_null()) {
    return {};
  }
  if (!in.is_string()) {
    return fail(typeError(in, where, "string"));
  }
  out = in.get<std::string>();
  return {};
}

Result<void> read(const nlohmann::json& in, Time& out, std::string_view where, Members) {
  if (in.is_null()) {
    return {};
  }
  if (!in.is_string()) {
    return fail(typeError(in, where, "time"));
  }
  Result<Time> time = parseRFC3339(in.get_ref<const std::string&>());
  if (!time) {
    return fail(std::move(time).error());
  }
  out = *time;
  return {};
}

Result<void> read(const nlohmann::json& in, RawJson& out, std::string_view, Members) {
  out.text = in.is_null() ? std::string() : in.dump();
  return {};
}

namespace detail {

bool isNull(const nlohmann::json& in) { return in.is_null(); }

Result<void> forEachElement(const nlohmann::json& in, std::string_view where,
                            const std::function<Result<void>(const nlohmann::json&)>& each) {
  if (!in.is_array()) {
    return fail(typeError(in, where, "array"));
  }
  for (const nlohmann::json& item : in) {
    if (Result<void> r = each(item); !r) {
      return r;
    }
  }
  return {};
}

Result<void> forEachMember(
    const nlohmann::json& in, std::string_view where,
    const std::function<Result<void>(const std::string&, const nlohmann::json&)>& each) {
  if (!in.is_object()) {
    return fail(typeError(in, where, "object"));
  }
  for (const auto& [name, value] : in.items()) {
    if (Result<void> r = each(name, value); !r) {
      return r;
    }
  }
  return {};
}

Error unknownMember(std::string_view name) { return errorf("json: unknown field \"{}\"", name); }

}  // namespace detail

}  // namespace nbx::json
