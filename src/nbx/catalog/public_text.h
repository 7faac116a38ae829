// The filter that makes every text shown to users name the model by its
// public name instead of its internal identifiers. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace nbx {

// Replaces each standalone occurrence of `identifier` in `text` with
// `publicName`. An occurrence stands alone when the bytes around it are not
// identifier bytes (ASCII letters, digits, "-", "_", ".") and neither is "/"
// or "\", so paths and longer names keep it.
std::string replacePublicIdentifier(std::string_view text, std::string_view identifier,
                                    std::string_view publicName);

// Both internal identifiers (the service id, then the served model id)
// replaced by "Tavu 5.2 Brisk".
std::string publicServiceText(std::string_view text);

}  // namespace nbx
