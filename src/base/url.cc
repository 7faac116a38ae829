/*
 * Both escapers share one byte-by-byte loop and differ only in which extra characters stay literal
 * and whether a blank becomes a plus; the host helpers judge the text alone, without a name
 * lookup.
 */
#include "base/url.h"

#include <arpa/inet.h>
#include <fmt/core.h>

namespace nbx {

namespace {

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string escape(std::string_view text, std::string_view alsoLiteral, bool blankAsPlus) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (isUnreserved(c) || alsoLiteral.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      // Works on single bytes, so a UTF-8 "é" becomes "%C3%A9". The cast keeps bytes above 0x7F
      // from being formatted as negative numbers where char is signed.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view text) { return escape(text, "$&+:=@", false); }

std::string escapeQueryComponent(std::string_view text) { return escape(text, "", true); }

bool isIPAddress(const std::string& text) {
  // Sized for IPv6, the larger of the two results; only the parse status is used.
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

std::string urlHost(std::string_view host) {
  // Callers pass a bare name or address, where only an IPv6 literal holds a colon.
  if (host.find(':') == std::string_view::npos) {
    return std::string(host);
  }
  std::string bracketed = "[";
  bracketed += host;
  bracketed += ']';
  return bracketed;
}

}  // namespace nbx
