/*
 * Turns what happens to a deployment into structured log lines. A method about one deployment
 * picks the level, the message, the event word and the extra fields and passes them to emit, which
 * drops the line when its level is off and otherwise puts the common keys in front. The two
 * methods about the record file have no subject to name and write to the log directly. The object
 * holds only a reference to its logger, so the logger has to outlive it.
 */
#include "nbx/records/deployment_events.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/time.h"

namespace nbx {

// The pod is named by the record's SerialNumber. The subject owns copies of the three strings, so
// it stays valid after the record changes or goes away.
EventSubject subjectOf(const DeploymentRecord& record) {
  return {.deployment = record.ID, .user = record.UserID, .pod = record.SerialNumber};
}

const DeploymentEvents& DeploymentEvents::silent() {
  // Built on the first call, which the language makes thread-safe, and kept until the program
  // ends, so callers may hold on to the reference.
  static const DeploymentEvents quiet(Logger::silent());
  return quiet;
}

void DeploymentEvents::emit(LogLevel level, std::string_view msg, std::string_view event,
                            const EventSubject& subject, std::vector<LogField> more) const {
  // Saves building the common fields for a line nobody gets. The extra fields were already built
  // by the caller, so their cost is paid even when the level is off.
  if (!log_.enabled(level)) {
    return;
  }
  std::vector<LogField> fields = {{"event", event},
                                  {"deployment", subject.deployment},
                                  {"user", subject.user},
                                  {"pod", subject.pod}};
  // `more` is this call's own copy, so its fields can be moved out. They follow the common keys in
  // the order the caller gave.
  fields.insert(fields.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  log_.log(level, msg, std::move(fields));
}

void DeploymentEvents::created(const DeploymentRecord& record) const {
  emit(LogLevel::Info, "deployment created", "created", subjectOf(record),
       {{"mode", record.Mode},
        {"stop_existing", record.StopExisting},
        {"stop_protected", record.StopProtected},
        {"protected", fmt::format("{}", fmt::join(record.ProtectedProcessIDs, ","))}});
}

void DeploymentEvents::canceled(const EventSubject& subject) const {
  emit(LogLevel::Info, "deployment canceled", "canceled", subject);
}

void DeploymentEvents::stopped(const EventSubject& subject) const {
  emit(LogLevel::Info, "model service stopped", "stopped", subject);
}

void DeploymentEvents::started(const EventSubject& subject) const {
  emit(LogLevel::Info, "model service starting", "started", subject);
}

void DeploymentEvents::deleted(const EventSubject& subject) const {
  emit(LogLevel::Info, "deployment deleted", "deleted", subject);
}

void DeploymentEvents::renamed(const EventSubject& subject, std::string_view name) const {
  emit(LogLevel::Info, "pod renamed", "renamed", subject, {{"name", name}});
}

void DeploymentEvents::retried(const EventSubject& subject) const {
  emit(LogLevel::Info, "deployment runs again", "retried", subject);
}

void DeploymentEvents::stage(const EventSubject& subject, std::string_view stage,
                             std::int64_t progress) const {
  emit(LogLevel::Info, "deployment stage", "stage", subject,
       {{"stage", stage}, {"progress", progress}});
}

void DeploymentEvents::resumed(const EventSubject& subject) const {
  emit(LogLevel::Info, "deployment resumed after a restart", "resumed", subject);
}

void DeploymentEvents::retry(const EventSubject& subject, std::string_view call, int attempt,
                             const Error& error) const {
  emit(LogLevel::Warn, "host call failed, asking again", "retry", subject,
       {{"call", call}, {"attempt", attempt}, {"error", error.text}});
}

// A null `error` means the outage is over. Both lines share the event word "outage", so a reader
// tells them apart by `state`: "began" at warning level, "ended" at info level.
void DeploymentEvents::outage(const EventSubject& subject, const Error* error) const {
  if (error != nullptr) {
    emit(LogLevel::Warn, "host not answering, polls go on", "outage", subject,
         {{"state", "began"}, {"error", error->text}});
  } else {
    emit(LogLevel::Info, "host answers again", "outage", subject, {{"state", "ended"}});
  }
}

void DeploymentEvents::stalled(const EventSubject& subject, std::string_view what) const {
  emit(LogLevel::Warn, "host job stands still", "stalled", subject, {{"detail", what}});
}

void DeploymentEvents::succeeded(const EventSubject& subject, std::chrono::nanoseconds took) const {
  // The cast cuts off fractions of a second: 90.7 s is logged as 90 s, and anything under one
  // second as zero.
  emit(LogLevel::Info, "deployment succeeded", "succeeded", subject,
       {{"took", formatDuration(std::chrono::duration_cast<std::chrono::seconds>(took))}});
}

void DeploymentEvents::releaseFailed(const EventSubject& subject, std::string_view reason,
                                     std::string_view error) const {
  emit(LogLevel::Warn, "host work not ended, kept on the record", "release_failed", subject,
       {{"reason", reason}, {"error", error}});
}

void DeploymentEvents::unhealthy(const EventSubject& subject, std::string_view cause) const {
  emit(LogLevel::Warn, "model service not answering", "unhealthy", subject, {{"cause", cause}});
}

void DeploymentEvents::unreachable(const EventSubject& subject) const {
  emit(LogLevel::Warn, "pod unreachable, model state unknown", "unreachable", subject);
}

void DeploymentEvents::recovered(const EventSubject& subject,
                                 std::chrono::nanoseconds outage) const {
  // Cut to whole seconds in the same way as the time in succeeded.
  emit(LogLevel::Info, "model service answers again", "recovered", subject,
       {{"outage", formatDuration(std::chrono::duration_cast<std::chrono::seconds>(outage))}});
}

void DeploymentEvents::healing(const EventSubject& subject, std::int64_t count) const {
  emit(LogLevel::Warn, "restarting a model service that does not answer", "healing", subject,
       {{"count", count}});
}

void DeploymentEvents::healFailed(const EventSubject& subject, std::string_view error) const {
  emit(LogLevel::Error, "automatic restart failed", "heal_failed", subject, {{"error", error}});
}

// Nothing here counts restarts. The numbers are fixed text and have to be changed together with
// the limit that the caller applies.
void DeploymentEvents::healLimit(const EventSubject& subject) const {
  emit(LogLevel::Warn, "model restarted 3 times in 24 hours, no further restart", "heal_limit",
       subject);
}

// Does its own level check because it bypasses emit. The event words of this pair are
// "records_write_failed" and "records_written", which differ from the method names.
void DeploymentEvents::writeFailed(const Error& error) const {
  if (log_.enabled(LogLevel::Error)) {
    log_.log(LogLevel::Error, "record file not written, kept in memory and tried again",
             {{"event", "records_write_failed"}, {"error", error.text}});
  }
}

void DeploymentEvents::writeRecovered() const {
  log_.log(LogLevel::Info, "record file written again",
           {{"event", "records_written"}});
}

// Logged as a warning; the error level is used here only for a failed automatic restart and a
// failed write of the record file.
void DeploymentEvents::failed(const EventSubject& subject, std::string_view error) const {
  emit(LogLevel::Warn, "deployment failed", "failed", subject, {{"error", error}});
}

}  // namespace nbx
