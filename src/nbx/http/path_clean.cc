/*
 * Reduces a request path to one canonical spelling and percent-encodes a path for use in a header,
 * working on the text alone.
 */
#include "nbx/http/path_clean.h"

#include <fmt/core.h>

#include <vector>

namespace nbx {

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") {
      continue;
    }
    if (segment == "..") {
      // "/a/../b" pushes "a", drops it here and pushes "b", giving "/b".
      if (!segments.empty()) {
        segments.pop_back();
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string cleaned;
  for (const std::string_view segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  if (cleaned.empty()) {
    return "/";
  }
  // Looks at the input's last character, so "/a/b/../" becomes "/a/" but "/a/." becomes "/a".
  if (path.back() == '/') {
    cleaned += '/';
  }
  return cleaned;
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (const char c : path) {
    const bool literal = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') ||
                         std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    if (literal) {
      out += c;
    } else {
      // Where char is signed, a UTF-8 byte such as E4 would format as a negative number without
      // the cast.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace nbx
