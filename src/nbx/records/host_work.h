// The work on the host that a record's run follows: a download job, an image
// load job or a start of the model service. It is stored with the record, so
// that after a restart of the service the run goes on following that work
// instead of starting it a second time, and a cancel or delete reaches it.
//
// Thread rule: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace nbx {

enum class HostWorkKind {
  None,          // "": nothing runs on the host for the record
  Download,      // the runtime image archive is fetched to the network drive
  ImageLoad,     // the archive is moved to the pod and loaded there
  ServiceStart,  // the model service was deployed and starts
};

std::string_view jsonWord(HostWorkKind kind);
bool fromJsonWord(std::string_view word, HostWorkKind& kind);

struct HostWork {
  HostWorkKind kind = HostWorkKind::None;
  // The host's job id (downloads and loads).
  std::string jobId;
  // The pod the work runs on.
  std::string serialNumber;
  // A service start: when its deploy request was sent.
  Time sentAt;

  static constexpr auto jsonFields() {
    using W = HostWork;
    return std::tuple{
        json::field("kind", &W::kind), json::field("jobId", &W::jobId, json::Emit::OmitEmpty),
        json::field("serialNumber", &W::serialNumber), json::field("sentAt", &W::sentAt)};
  }
  bool operator==(const HostWork&) const = default;
};

// A job of the runtime image preparation: a download or an image load.
inline bool isPreparationWork(HostWorkKind kind) {
  return kind == HostWorkKind::Download || kind == HostWorkKind::ImageLoad;
}

}  // namespace nbx
