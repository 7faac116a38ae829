// JSON in and out with the service's wire rules.
//
// Out: struct members in declared order, map keys sorted by bytes, `omitEmpty`
// members left out when 0, "", false or empty, HTML-safe string escapes,
// shortest round-trip numbers, RFC 3339 times, optional two-space indentation.
// In: unknown members are an error (strict, for request bodies) or ignored
// (lenient, for bridge answers and stored files); a wrong type is an error;
// null leaves the zero value; integers reject fractions.
//
// A struct takes part by declaring its member table:
//
//   struct Health {
//     bool ok = false;
//     std::string package;
//     static constexpr auto jsonFields() {
//       return std::tuple{json::field("ok", &Health::ok), json::field("package",
//       &Health::package)};
//     }
//   };
//
// A member that is itself such a struct can stand flat in the table
// (json::flatten): its own members are then the enclosing object's.
//
// nlohmann::json appears here only through its forward declaration.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"

namespace nbx::json {

// ---- Member tables ----

enum class Emit {
  Always,     // written even when empty; an empty list is written as null
  OmitEmpty,  // left out when 0, "", false, an empty list or map, or an absent optional
  EmptyList,  // written always; an empty list is written as []
};

template <class S, class M>
struct Field {
  std::string_view name;
  M S::*member;
  Emit emit = Emit::Always;
};

template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member, Emit emit = Emit::Always) {
  return {name, member, emit};
}

template <class T>
concept Record = requires {
  T::jsonFields();
};

// A record member written and read flat: its own members stand in the
// enclosing object in its place, in their declared order, each with `emit`.
// Several structs share one value type this way without a nesting level on
// the wire.
template <class S, class M>
struct Flattened {
  M S::*member;
  Emit emit = Emit::Always;
};

template <class S, Record M>
constexpr Flattened<S, M> flatten(M S::*member, Emit emit = Emit::Always) {
  return {member, emit};
}

// An enumeration written as a word: found through jsonWord(value) and
// fromJsonWord(word, value), beside the enumeration.
template <class T>
concept WordEnum = std::is_enum_v<T> && requires(T value, std::string_view word) {
  { jsonWord(value) } -> std::convertible_to<std::string_view>;
  { fromJsonWord(word, value) } -> std::same_as<bool>;
};

// A JSON value kept as its text, for members that take any value.
struct RawJson {
  std::string text;  // compact JSON; empty means absent
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// ---- Writer ----

// Builds one JSON text. Values are appended in order; the writer places
// commas, colons and (when indenting) line breaks. A streaming writer hands
// its text to a sink piece by piece instead of keeping it whole, so a large
// text never sits in memory at once.
class Writer {
 public:
  // Receives a streaming writer's text, piece by piece, in order.
  using Sink = std::function<void(std::string_view)>;
  // How much text a streaming writer gathers before handing it over.
  static constexpr std::size_t kDefaultSpillBytes = 64 * 1024;

  // indentWidth 0 writes compact JSON; text() and take() give the text.
  explicit Writer(int indentWidth = 0) : indentWidth_(indentWidth) {}

  // A streaming writer: once more than `spillBytes` are buffered they go to
  // `sink` before the next token is written, so the buffer holds about
  // `spillBytes` plus one token. finish() hands over the rest; text() and
  // take() hold only the part not handed over yet. `sink` must be callable.
  Writer(int indentWidth, Sink sink, std::size_t spillBytes = kDefaultSpillBytes)
      : indentWidth_(indentWidth), sink_(std::move(sink)), spillBytes_(spillBytes) {}

  // Hands what is buffered to the sink; nothing without a sink.
  void finish();

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void number(double value);
  void string(std::string_view value);
  void time(const Time& value);
  // Writes a JSON text through this writer's rules (escapes, indentation,
  // sorted keys). REQUIRES: `text` is valid JSON.
  void raw(std::string_view text);

  void beginObject();
  void key(std::string_view name);
  void endObject();
  void beginArray();
  void endArray();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // Every token starts with exactly one of beforeValue() and close(), and
  // both start with spillIfFull(): the one place a streaming writer hands
  // its text over.
  void beforeValue();
  void close(char bracket);
  void newline();
  void spillIfFull();
  void handOver();

  struct Level {
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
  int indentWidth_;
  Sink sink_;
  // No limit without a sink, so the check costs one comparison.
  std::size_t spillBytes_ = std::numeric_limits<std::size_t>::max();
};

// Appends `text` as a JSON string literal with the HTML-safe escapes.
void appendQuoted(std::string& out, std::string_view text);
// The shortest round-trip form: plain for 1e-6 <= |x| < 1e21, else "1e+21", "1e-7".
std::string formatNumber(double value);

template <class T>
void write(Writer& w, const T& value);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsFlattened : std::false_type {};
template <class S, class M>
struct IsFlattened<Flattened<S, M>> : std::true_type {};

template <class T>
bool isEmpty(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return value == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return value.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return value.text.empty();
  } else {
    return false;  // records, times and raw values are never empty
  }
}

template <class T>
void writeList(Writer& w, const std::vector<T>& list, bool emptyAsBrackets) {
  if (list.empty() && !emptyAsBrackets) {
    w.null();
    return;
  }
  w.beginArray();
  for (const T& item : list) {
    write(w, item);
  }
  w.endArray();
}

// Writes the members of `value` that `fields` declare, as "name": value; a
// flattened member's own members in its place. `emitAll`, when set, takes
// the place of each field's own rule (inside a flattened member).
template <class T, class Fields>
void writeMembers(Writer& w, const T& value, const Fields& fields,
                  std::optional<Emit> emitAll = std::nullopt) {
  std::apply(
      [&](const auto&... each) {
        const auto one = [&](const auto& f) {
          const auto& member = value.*(f.member);
          using M = std::decay_t<decltype(member)>;
          if constexpr (IsFlattened<std::decay_t<decltype(f)>>::value) {
            writeMembers(w, member, M::jsonFields(), f.emit);
          } else {
            const Emit emit = emitAll.value_or(f.emit);
            if (emit == Emit::OmitEmpty && isEmpty(member)) {
              return;
            }
            w.key(f.name);
            if constexpr (IsVector<M>::value) {
              writeList(w, member, emit == Emit::EmptyList);
            } else {
              write(w, member);
            }
          }
        };
        (one(each), ...);
      },
      fields);
}

}  // namespace detail

template <class T>
void write(Writer& w, const T& value) {
  if constexpr (Record<T>) {
    w.beginObject();
    detail::writeMembers(w, value, T::jsonFields());
    w.endObject();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsignedInteger(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(value);
  } else if constexpr (WordEnum<T>) {
    w.string(jsonWord(value));
  } else if constexpr (std::is_same_v<T, Time>) {
    w.time(value);
  } else if constexpr (detail::IsVector<T>::value) {
    detail::writeList(w, value, false);
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.beginObject();
    for (const auto& [key, item] : value) {  // std::map orders keys by bytes
      w.key(key);
      write(w, item);
    }
    w.endObject();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      write(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (value.text.empty()) {
      w.null();
    } else {
      w.raw(value.text);
    }
  } else {
    static_assert(Record<T>, "no JSON form for this type");
  }
}

// The JSON text of `value`; indentWidth 0 is compact.
template <class T>
std::string encode(const T& value, int indentWidth = 0) {
  Writer w(indentWidth);
  write(w, value);
  return w.take();
}

// The JSON text of a list that is written "[]" when empty (not null).
template <class T>
std::string encodeArray(const std::vector<T>& list, int indentWidth = 0) {
  Writer w(indentWidth);
  detail::writeList(w, list, /*emptyAsBrackets=*/true);
  return w.take();
}

// ---- Reader ----

enum class Members {
  Strict,   // a member the record does not declare is an error
  Lenient,  // undeclared members are ignored
};

enum class Extent {
  FirstValue,  // the first value is read; anything after it is not looked at
  WholeText,   // the text must be exactly one value (white space around it allowed)
};

// Parses `text` and hands the value to `consume`. A parse error's text is the
// parser's, such as "syntax error while parsing value - unexpected end of input".
Result<void> parse(std::string_view text, Extent extent,
                   const std::function<Result<void>(const nlohmann::json&)>& consume);

// Primitive readers; `where` names the member for error texts.
Result<void> read(const nlohmann::json& in, bool& out, std::string_view where, Members);
Result<void> read(const nlohmann::json& in, std::int64_t& out, std::string_view where, Members);
Result<void> read(const nlohmann::json& in, std::int32_t& out, std::string_view where, Members);
Result<void> read(const nlohmann::json& in, std::uint64_t& out, std::string_view where, Members);
Result<void> read(const nlohmann::json& in, double& out, std::string_view where, Members);
Result<void> read(const nlohmann::json& in, std::string& out, std::string_view where, Members);
Result<void> read(const nlohmann::json& in, Time& out, std::string_view where, Members);
Result<void> read(const nlohmann::json& in, RawJson& out, std::string_view where, Members);

// A word of the enumeration. An unknown word is an error in strict mode and
// reads as the zero value otherwise, so a stored file with a word this
// version does not know still loads.
template <WordEnum T>
Result<void> read(const nlohmann::json& in, T& out, std::string_view where, Members members) {
  std::string word;
  if (Result<void> r = read(in, word, where, members); !r) {
    return r;
  }
  if (!fromJsonWord(word, out)) {
    if (members == Members::Strict) {
      return fail(errorf("json: unknown value {} for {}", quote(word), where));
    }
    out = T{};
  }
  return {};
}

namespace detail {

bool isNull(const nlohmann::json& in);
// Calls `each` for every element (array) or member (object); a wrong type is
// an error naming `where`.
Result<void> forEachElement(const nlohmann::json& in, std::string_view where,
                            const std::function<Result<void>(const nlohmann::json&)>& each);
Result<void> forEachMember(
    const nlohmann::json& in, std::string_view where,
    const std::function<Result<void>(const std::string&, const nlohmann::json&)>& each);
Error unknownMember(std::string_view name);

// Reads `value` into the member of `out` named `name` when `fields` (or a
// flattened member's own table) declare it, with the outcome in `result`;
// false when none does.
template <class T, class Fields>
bool readDeclared(const nlohmann::json& value, const std::string& name, T& out,
                  const Fields& fields, Members members, Result<void>& result);

}  // namespace detail

template <class T>
requires(Record<T> || detail::IsVector<T>::value || detail::IsStringMap<T>::value ||
         detail::IsOptional<T>::value) Result<void> read(const nlohmann::json& in, T& out,
                                                         std::string_view where, Members members) {
  if (detail::isNull(in)) {
    return {};
  }
  if constexpr (Record<T>) {
    return detail::forEachMember(
        in, where, [&](const std::string& name, const nlohmann::json& value) -> Result<void> {
          Result<void> result;
          const bool known =
              detail::readDeclared(value, name, out, T::jsonFields(), members, result);
          if (!known && members == Members::Strict) {
            return fail(detail::unknownMember(name));
          }
          return result;
        });
  } else if constexpr (detail::IsVector<T>::value) {
    out.clear();
    return detail::forEachElement(in, where, [&](const nlohmann::json& item) {
      return read(item, out.emplace_back(), where, members);
    });
  } else if constexpr (detail::IsStringMap<T>::value) {
    return detail::forEachMember(in, where,
                                 [&](const std::string& key, const nlohmann::json& item) {
                                   return read(item, out[key], where, members);
                                 });
  } else {
    return read(in, out.emplace(), where, members);
  }
}

namespace detail {

template <class T, class Fields>
bool readDeclared(const nlohmann::json& value, const std::string& name, T& out,
                  const Fields& fields, Members members, Result<void>& result) {
  bool known = false;
  std::apply(
      [&](const auto&... each) {
        const auto one = [&](const auto& f) {
          if (known) {
            return;
          }
          auto& member = out.*(f.member);
          using M = std::decay_t<decltype(member)>;
          if constexpr (IsFlattened<std::decay_t<decltype(f)>>::value) {
            known = readDeclared(value, name, member, M::jsonFields(), members, result);
          } else if (f.name == name) {
            known = true;
            result = read(value, member, f.name, members);
          }
        };
        (one(each), ...);
      },
      fields);
  return known;
}

}  // namespace detail

// Decodes `text` into `value`. On a type error `value` keeps what was read
// before it, which callers that salvage partial answers rely on.
template <class T>
Result<void> decodeInto(std::string_view text, T& value, Members members,
                        Extent extent = Extent::FirstValue) {
  return parse(text, extent,
               [&](const nlohmann::json& document) { return read(document, value, "", members); });
}

// Decodes `text` into a T.
template <class T>
Result<T> decode(std::string_view text, Members members, Extent extent = Extent::FirstValue) {
  T value{};
  if (Result<void> r = decodeInto(text, value, members, extent); !r) {
    return fail(std::move(r).error());
  }
  return value;
}

}  // namespace nbx::json
