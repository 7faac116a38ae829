// Text helpers with the semantics the service's wire texts assume: Unicode
// white space, code-point lengths and Go-style quoting. Pure functions.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nbx {

// Removes leading and trailing Unicode white space (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view text);

// Number of code points; each byte of an invalid UTF-8 sequence counts as one.
std::size_t codePointCount(std::string_view text);

// `text` in double quotes with `"`, `\` and non-printable characters escaped
// (\n, \t, \xHH for controls and invalid bytes, \uHHHH beyond ASCII);
// printable Unicode is kept as it is.
std::string quote(std::string_view text);

// `text` in lower case, ASCII letters only.
std::string asciiLower(std::string_view text);

// `word` trimmed and in lower case: the form wire words are compared in.
std::string normalizedWord(std::string_view word);

// True when `word` equals one of `words`.
bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words);

// True when `text` contains one of `needles`.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles);

// The first of `texts` that is not blank, trimmed; empty when all are blank.
std::string_view firstNonBlank(std::initializer_list<std::string_view> texts);

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point and
// the number of bytes used; an invalid or truncated sequence yields
// {kInvalidCodePoint, 1}. REQUIRES: !text.empty().
inline constexpr char32_t kInvalidCodePoint = 0xFFFD;
struct DecodedCodePoint {
  char32_t value;
  std::size_t length;
};
DecodedCodePoint decodeUtf8(std::string_view text);
// Appends the UTF-8 form of `cp` to `out`.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace nbx
