// The work on the host that a record's run follows: a download job, an image
// load job or a start of the model service. It is stored with the record, so
// that after a restart of the service the run goes on following that work
// instead of starting it a second time, and a cancel or delete reaches it.
//
// Thread rule: plain values and pure functions.
#pragma once

#include <optional>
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

// Why an action ends a record's host work.
enum class ReleaseReason {
  None,
  Cancel,    // "cancel": the user ended the deployment
  Leftover,  // "leftover": work a finished run left, ended before a new start
  Delete,  // "delete": the record goes once its work has ended
  Stop,    // "stop": the user stops the model service
};

std::string_view jsonWord(ReleaseReason reason);
bool fromJsonWord(std::string_view word, ReleaseReason& reason);

// Host work an action is ending. It is written to the record before the
// host is asked, and each part is cleared only once the host confirmed its
// end, so that an action a crash interrupts is finished at the next start.
struct HostRelease {
  ReleaseReason reason = ReleaseReason::None;
  // A download or image load job to cancel.
  std::optional<HostWork> job;
  // The pod's model service is to be stopped, then removed.
  bool stopService = false;
  bool removeService = false;
  // The host confirmed the stop, and the removal, of the model service.
  bool stoppedService = false;
  bool removedService = false;
  // What the record said before the release began; a release the host
  // refuses puts it back.
  std::string message;

  // Nothing is left to ask of the host.
  bool done() const { return !job && !stopService && !removeService; }

  static constexpr auto jsonFields() {
    using R = HostRelease;
    using json::Emit;
    return std::tuple{json::field("reason", &R::reason), json::field("job", &R::job, Emit::OmitEmpty),
                      json::field("stopService", &R::stopService, Emit::OmitEmpty),
                      json::field("removeService", &R::removeService, Emit::OmitEmpty),
                      json::field("stoppedService", &R::stoppedService, Emit::OmitEmpty),
                      json::field("removedService", &R::removedService, Emit::OmitEmpty),
                      json::field("message", &R::message, Emit::OmitEmpty)};
  }
  bool operator==(const HostRelease&) const = default;
};

// A job of the runtime image preparation: a download or an image load.
inline bool isPreparationWork(HostWorkKind kind) {
  return kind == HostWorkKind::Download || kind == HostWorkKind::ImageLoad;
}

}  // namespace nbx
