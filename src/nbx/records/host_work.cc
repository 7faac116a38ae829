#include "nbx/records/host_work.h"

namespace nbx {

namespace {

struct KindWord {
  HostWorkKind kind;
  std::string_view word;
};
constexpr KindWord kKindWords[] = {{HostWorkKind::None, ""},
                                   {HostWorkKind::Download, "download"},
                                   {HostWorkKind::ImageLoad, "imageLoad"},
                                   {HostWorkKind::ServiceStart, "serviceStart"}};

}  // namespace

std::string_view jsonWord(HostWorkKind kind) {
  for (const KindWord& entry : kKindWords) {
    if (entry.kind == kind) {
      return entry.word;
    }
  }
  return "";
}

bool fromJsonWord(std::string_view word, HostWorkKind& kind) {
  for (const KindWord& entry : kKindWords) {
    if (entry.word == word) {
      kind = entry.kind;
      return true;
    }
  }
  return false;
}

}  // namespace nbx
