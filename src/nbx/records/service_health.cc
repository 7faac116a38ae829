/*
 * Converts a watch verdict to its JSON word and back. Both directions scan one table, so a word
 * written for a listed verdict reads back as that verdict as long as the words stay distinct.
 */
#include "nbx/records/service_health.h"

namespace nbx {

namespace {

struct HealthWord {
  ServiceVerdict health;
  std::string_view word;
};
constexpr HealthWord kHealthWords[] = {{ServiceVerdict::None, ""},
                                       {ServiceVerdict::Unknown, "unknown"},
                                       {ServiceVerdict::Healthy, "healthy"},
                                       {ServiceVerdict::Unhealthy, "unhealthy"},
                                       {ServiceVerdict::Unreachable, "unreachable"}};

}  // namespace

std::string_view jsonWord(ServiceVerdict health) {
  for (const HealthWord& entry : kHealthWords) {
    if (entry.health == health) {
      return entry.word;
    }
  }
  return "";
}

// Compares exactly, case included; an unlisted word returns false and leaves `health` untouched.
bool fromJsonWord(std::string_view word, ServiceVerdict& health) {
  for (const HealthWord& entry : kHealthWords) {
    if (entry.word == word) {
      health = entry.health;
      return true;
    }
  }
  return false;
}

}  // namespace nbx
