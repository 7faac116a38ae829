// The answers of the deployments API: a status and a JSON body. Plain values.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace nbx {

inline constexpr std::string_view kDeploymentNotFound = "deployment not found";
// Another deployment of the user on the pod is queued, deploying or starting.
// A create also tells the user to wait before changing the settings; a retry
// or cleanup keeps its settings, so it only names the busy deployment.
inline constexpr std::string_view kPodBusyOnCreate =
    "该算力舱已有部署任务正在进行，请等待完成后再调整参数";
inline constexpr std::string_view kPodBusyOnRerun = "该算力舱已有部署任务正在进行";

// The HTTP status and the JSON text of the body (empty: no body).
struct ApiReply {
  int status = 200;
  std::string body;
};

// Names the deployment that keeps a pod busy.
struct InProgressBody {
  std::string error;
  std::string deploymentId;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("error", &InProgressBody::error),
                      json::field("deploymentId", &InProgressBody::deploymentId)};
  }
};

template <class T>
ApiReply jsonReply(int status, const T& value) {
  return {status, json::encode(value)};
}

// {"error": text}.
ApiReply errorReply(int status, std::string_view text);
// The error text of an answer errorReply wrote; empty for any other body.
std::string replyError(std::string_view body);

// A status without a body (204, 405).
inline ApiReply emptyReply(int status) { return {status, {}}; }

}  // namespace nbx
