/*
 * Turns a status into its word through one switch, and a word back into a status by trying each
 * candidate against that same switch, so the spellings exist once. The group tests at the end list
 * their members by hand; None and Stopped are in neither group.
 */
#include "nbx/records/deployment_status.h"

#include <ostream>

namespace nbx {

std::string_view statusWord(DeploymentStatus status) {
  switch (status) {
    case DeploymentStatus::None:
      return "";
    case DeploymentStatus::Queued:
      return "queued";
    case DeploymentStatus::Deploying:
      return "deploying";
    case DeploymentStatus::Starting:
      return "starting";
    case DeploymentStatus::Succeeded:
      return "succeeded";
    case DeploymentStatus::Failed:
      return "failed";
    case DeploymentStatus::Canceled:
      return "canceled";
    case DeploymentStatus::Stopped:
      return "stopped";
  }
  return "";
}

bool statusOfWord(std::string_view word, DeploymentStatus& status) {
  // A new enumerator must join this list as well as the switch, or its word is written but never
  // read back.
  for (const DeploymentStatus candidate :
       {DeploymentStatus::None, DeploymentStatus::Queued, DeploymentStatus::Deploying,
        DeploymentStatus::Starting, DeploymentStatus::Succeeded, DeploymentStatus::Failed,
        DeploymentStatus::Canceled, DeploymentStatus::Stopped}) {
    // An empty word matches None and returns true, so it counts as known.
    if (statusWord(candidate) == word) {
      status = candidate;
      return true;
    }
  }
  return false;
}

bool isFinalStatus(DeploymentStatus status) {
  return isOneOf(
      status, {DeploymentStatus::Succeeded, DeploymentStatus::Failed, DeploymentStatus::Canceled});
}

bool isInProgress(DeploymentStatus status) {
  return isOneOf(
      status, {DeploymentStatus::Queued, DeploymentStatus::Deploying, DeploymentStatus::Starting});
}

std::ostream& operator<<(std::ostream& out, DeploymentStatus status) {
  return out << '"' << statusWord(status) << '"';
}

}  // namespace nbx
