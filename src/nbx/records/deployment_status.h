// Where a deployment stands as a whole: waiting for its run, running,
// finished one way or another, or with its model service stopped. The JSON
// form is the status word.
//
// Thread rule: values and pure functions.
#pragma once

#include <initializer_list>
#include <iosfwd>
#include <string_view>

namespace nbx {

enum class DeploymentStatus {
  None,       // "": a record that never got a status (or an unknown word in the file)
  Queued,     // waiting for its deployment run
  Deploying,  // its deployment run works on it
  Starting,   // its stopped model service is being started again
  Succeeded,  // the model service answers
  Failed,
  Canceled,
  Stopped,  // the model service was stopped; its files stay on the pod
};

// The status's JSON word: "", "queued", "deploying", ...
std::string_view statusWord(DeploymentStatus status);
// The status of a word; false, with `status` unchanged, for any other text.
bool statusOfWord(std::string_view word, DeploymentStatus& status);

// The JSON form, for the record tables.
inline std::string_view jsonWord(DeploymentStatus status) { return statusWord(status); }
inline bool fromJsonWord(std::string_view word, DeploymentStatus& status) {
  return statusOfWord(word, status);
}

// Final: no run may change the record again.
bool isFinalStatus(DeploymentStatus status);
// A run works, or is about to work, on the record: queued, deploying or
// starting.
bool isInProgress(DeploymentStatus status);

inline bool isOneOf(DeploymentStatus status, std::initializer_list<DeploymentStatus> options) {
  for (const DeploymentStatus option : options) {
    if (status == option) {
      return true;
    }
  }
  return false;
}

// The word, for test failure messages.
std::ostream& operator<<(std::ostream& out, DeploymentStatus status);

}  // namespace nbx
