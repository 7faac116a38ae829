// Escaping of values placed into URLs, and address literals. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace nbx {

// `text` as one path segment: everything but letters, digits and "-._~$&+:=@"
// is percent-encoded, "/" included.
std::string escapePathSegment(std::string_view text);

// `text` as a query component: letters, digits and "-._~" stay, a blank
// becomes "+", everything else is percent-encoded.
std::string escapeQueryComponent(std::string_view text);

// True when `text` is an IPv4 or IPv6 address literal (no host name, port,
// brackets or zone).
bool isIPAddress(const std::string& text);

// `host` as the host of a URL: an IPv6 address literal in brackets, anything
// else as it is.
std::string urlHost(std::string_view host);

}  // namespace nbx
