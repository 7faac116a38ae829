/*
 * Turns a failing bridge answer into error text for users: a message is picked from the JSON body
 * or the body itself, cleaned, and replaced by the status line when nothing is left.
 */
#include "nbx/bridge/host_errors.h"

#include "base/json.h"
#include "base/text.h"
#include "nbx/bridge/records.h"
#include "nbx/catalog/public_text.h"

namespace nbx {

std::string normalizeHostErrorMessage(std::string_view text) {
  constexpr std::string_view kStartFailure = "external service start failed:";
  text = trimSpace(text);
  if (asciiLower(text.substr(0, kStartFailure.size())) == kStartFailure) {
    text = trimSpace(text.substr(kStartFailure.size()));
    // Only the first ": " cuts, so "a: b: c" becomes "b: c"; without one the whole rest stays.
    if (const std::size_t separator = text.find(": "); separator != std::string_view::npos) {
      text = trimSpace(text.substr(separator + 2));
    }
  }
  return publicServiceText(text);
}

Error hostResponseError(std::string_view statusLine, std::string_view body) {
  std::string_view text = trimSpace(body);
  const Result<BridgeErrorBody> parsed =
      body.empty()
          ? Result<BridgeErrorBody>(fail(errorf("empty")))
          : json::decode<BridgeErrorBody>(body, json::Members::Lenient, json::Extent::WholeText);
  if (parsed) {
    for (const std::string* member : {&parsed->detail, &parsed->error, &parsed->err}) {
      if (!trimSpace(*member).empty()) {
        text = *member;
        break;
      }
    }
  }
  const std::string message = normalizeHostErrorMessage(text);
  if (message.empty()) {
    return errorf("主程序返回 {}", statusLine);
  }
  // The message is passed as an argument, so braces in the host's text are not read as format
  // fields.
  return errorf("{}", message);
}

}  // namespace nbx
