// How failing bridge answers become error texts for users. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nbx {

// Trims the host's text, reduces "external service start failed: <component>:
// <reason>" (any case) to the reason, and applies the public text filter.
std::string normalizeHostErrorMessage(std::string_view text);

// The error of a failing answer: the first non-blank of the error body's
// "detail", "error" and "err" (or the trimmed body when it carries none),
// normalised; "主程序返回 <status line>" when that leaves nothing.
Error hostResponseError(std::string_view statusLine, std::string_view body);

}  // namespace nbx
