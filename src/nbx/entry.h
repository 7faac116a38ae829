// The program entry: flags with environment defaults, the server, the signal
// watcher and the HTTP front on one port.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nbx {

// The variable `name` read as a decimal integer: leading blanks and a sign are
// accepted and text after the number is ignored. `fallback` when the variable
// is empty, does not start with a number, overflows, or is zero or negative.
std::int64_t envInt(const char* name, std::int64_t fallback);

// "tavu52-brisk-nbx <version> (<revision>) package=<id> model=<model version>".
std::string versionLine();

// Runs the service until SIGINT or SIGTERM; returns the exit status: 0 after
// a signal, 2 for bad flags, 1 when start-up or serving fails. `args` holds
// the program name first. The server and the listener are deliberately kept
// alive on every way out, so background work never meets a destroyed object;
// the caller ends the process without running destructors.
int runEntry(std::span<const std::string> args);

}  // namespace nbx
