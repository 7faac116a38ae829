/*
 * Translates the two host work enums to and from their JSON words. Each enum has one table, which
 * both directions scan through the shared templates, so a new row takes effect for writing and
 * reading at once.
 */
#include "nbx/records/host_work.h"

#include <utility>

namespace nbx {

namespace {

template <class Value>
struct Word {
  Value value;
  std::string_view word;
};

constexpr Word<HostWorkKind> kKindWords[] = {{HostWorkKind::None, ""},
                                             {HostWorkKind::Download, "download"},
                                             {HostWorkKind::ImageLoad, "imageLoad"},
                                             {HostWorkKind::ServiceStart, "serviceStart"}};

constexpr Word<ReleaseReason> kReasonWords[] = {{ReleaseReason::None, ""},
                                                {ReleaseReason::Cancel, "cancel"},
                                                {ReleaseReason::Leftover, "leftover"},
                                                {ReleaseReason::Delete, "delete"},
                                                {ReleaseReason::Stop, "stop"}};

template <class Value, std::size_t N>
std::string_view wordOf(const Word<Value> (&table)[N], Value value) {
  for (const Word<Value>& entry : table) {
    if (entry.value == value) {
      return entry.word;
    }
  }
  // A value without a row is written as the empty word, which reads back as None.
  return "";
}

// The match is exact: "imageLoad" gives ImageLoad, while "imageload" returns false and leaves the
// caller's value as it was. The empty word has a row, so it succeeds with None.
template <class Value, std::size_t N>
bool valueOf(const Word<Value> (&table)[N], std::string_view word, Value& value) {
  for (const Word<Value>& entry : table) {
    if (entry.word == word) {
      value = entry.value;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view jsonWord(HostWorkKind kind) { return wordOf(kKindWords, kind); }

bool fromJsonWord(std::string_view word, HostWorkKind& kind) {
  return valueOf(kKindWords, word, kind);
}

std::string_view jsonWord(ReleaseReason reason) { return wordOf(kReasonWords, reason); }

bool fromJsonWord(std::string_view word, ReleaseReason& reason) {
  return valueOf(kReasonWords, word, reason);
}

}  // namespace nbx
