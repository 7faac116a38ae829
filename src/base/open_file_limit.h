// The process's limit of open descriptors.
#pragma once

#include <cstdint>

namespace nbx {

// Raises the soft limit of open descriptors to the hard limit and returns the
// limit then in force. A server holds a descriptor per connection, and the
// usual soft default (1024, or less) would stop it accepting long before
// memory runs short.
std::uint64_t raiseOpenFileLimit();

}  // namespace nbx
