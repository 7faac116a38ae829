// URL path normalisation for routing: the canonical form of a request path
// and its escaped form for a Location header. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace nbx {

// Collapses "//", removes "." segments and resolves ".." lexically (never
// above the root); a trailing "/" is kept. "" becomes "/".
std::string cleanPath(std::string_view path);

// Percent-encodes what may not appear literally in a URL path.
std::string escapePath(std::string_view path);

}  // namespace nbx
