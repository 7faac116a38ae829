// What the watch of a deployed model last found: whether the model server
// answers on its pod. The JSON form is the verdict's word.
//
// Thread rule: values and pure functions.
#pragma once

#include <string_view>

namespace nbx {

enum class ServiceVerdict {
  None,         // "": the record has no deployed model to watch
  Unknown,      // not asked yet since this start of the service
  Healthy,      // the model answers; no unhealthy spell is open
  Unhealthy,    // two probes in a row failed while the host answered
  Unreachable,  // the pod is offline, or the host did not answer twice
};

std::string_view jsonWord(ServiceVerdict health);
bool fromJsonWord(std::string_view word, ServiceVerdict& health);

}  // namespace nbx
