/*
 * Swaps internal model identifiers for a public name in one left-to-right scan. publicServiceText
 * runs that scan twice, the second time over the first one's result.
 */
#include "nbx/catalog/public_text.h"

#include "nbx/catalog/model.h"

namespace nbx {

namespace {

bool isIdentifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool isSlash(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string replacePublicIdentifier(std::string_view text, std::string_view identifier,
                                    std::string_view publicName) {
  if (text.empty() || identifier.empty() || text.find(identifier) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  for (;;) {
    const std::size_t found = text.find(identifier, position);
    if (found == std::string_view::npos) {
      out.append(text.substr(position));
      return out;
    }
    // Text before the match is copied as it stands, and the scan resumes after the match even when
    // it is kept, so inserted names are not searched again.
    out.append(text.substr(position, found - position));
    const std::size_t end = found + identifier.size();
    const bool startsAlone = found == 0 || !isIdentifierByte(text[found - 1]);
    const bool endsAlone = end == text.size() || !isIdentifierByte(text[end]);
    const bool besidePath =
        (found > 0 && isSlash(text[found - 1])) || (end < text.size() && isSlash(text[end]));
    // "load tavu-5.2-brisk now" gets the public name, while "/models/tavu-5.2-brisk" keeps the
    // identifier because of the slash.
    out.append(startsAlone && endsAlone && !besidePath ? publicName : identifier);
    position = end;
  }
}

std::string publicServiceText(std::string_view text) {
  return replacePublicIdentifier(replacePublicIdentifier(text, kModelServiceId, kModelName),
                                 kServedModelId, kModelName);
}

}  // namespace nbx
