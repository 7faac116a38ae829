// How the runs close their record: a failed deployment, a failed restart,
// and a model service that answers, with its Pi Agent file; and the address
// the model API is reached at.
//
// Thread rule: free functions; each is one or two calls into the deployment
// state, which takes its own lock, and none is made while holding it.
#pragma once

#include <string>
#include <string_view>

#include "nbx/records/record_store.h"

namespace nbx {

// The model API of a service on the pod at `ip`, "http://<ip>:8005/v1", with
// an IPv6 address in brackets.
std::string modelAPIURL(std::string_view ip);

// Closes a failed deployment: status and stage "failed", message "部署失败",
// `error` as public text, `apiURL` (empty except after a failed health
// check), the finish and elapsed times. Progress, figures and files stay as
// the last update left them. A record that is missing or already final
// (cancelled, say) is left alone: false.
bool finishRecord(RecordStore& state, const std::string& id, std::string_view error,
                  std::string_view apiURL);

// Closes a failed restart: the record is "stopped" again with `error`, the
// message that the model files were kept, not accessible, no memory in use.
// False when the record was missing or already final.
bool finishStart(RecordStore& state, const std::string& id, std::string_view error);

// Closes a run whose model service answers at `apiURL`: writes the record's
// Pi Agent file, then marks the record succeeded and ready at 100 %. A file
// that could not be written leaves the deployment succeeded, with the
// reason in its log.
void completeRecord(RecordStore& state, const std::string& id, std::string_view apiURL);

}  // namespace nbx
