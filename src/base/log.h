// The process log: one line on stderr with a "YYYY/MM/DD HH:MM:SS " prefix in
// local time. Used only for the start line and fatal start-up errors.
// Thread-safe: each line is written with one call.
#pragma once

#include <string_view>

namespace nbx {

void logLine(std::string_view text);

}  // namespace nbx
