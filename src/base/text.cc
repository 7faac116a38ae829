/*
 * Decodes, trims, counts and quotes UTF-8 text, and compares plain words. decodeUtf8() is the base
 * of the code-point functions: they take the sequence at the front, act on its value and move on
 * by its length. That length is at least 1 even for a bad byte, so the loops always advance. The
 * functions keep no state, and those that return a string_view point into the caller's characters,
 * which must outlive the result.
 */
#include "base/text.h"

#include <fmt/core.h>

namespace nbx {

namespace {

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops before U+200B, the zero-width space, which trimSpace() must keep.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Printable in the sense of Go's strconv.IsPrint, without the full Unicode
// tables: controls, format characters, separators other than the ASCII space,
// private-use code points and non-characters are the non-printable ones that
// occur in practice.
bool isPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
    return false;
  }
  if (cp != U' ' && isUnicodeSpace(cp)) {
    return false;
  }
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) {
    return false;
  }
  // The mask finds the last two code points of each plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 || (cp & 0xFFFE) == 0xFFFE ||
      (cp >= 0xFDD0 && cp <= 0xFDEF)) {
    return false;
  }
  return true;
}

}  // namespace

DecodedCodePoint decodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t length;
  char32_t cp;
  char32_t minimum;
  // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upwards would pass U+10FFFF, so these
  // leads are refused, as is a continuation byte with no lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return {kInvalidCodePoint, 1};
  }
  if (text.size() < length) {
    return {kInvalidCodePoint, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return {kInvalidCodePoint, 1};
    }
    // Each continuation byte adds six bits: E4 B8 8A gives 0x4, then 0x138, then 0x4E0A.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past the Unicode
  // range. Length 1 makes the caller resume at the very next byte.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kInvalidCodePoint, 1};
  }
  return {cp, length};
}

// Splits `cp` into six-bit groups behind a lead byte that tells the length: U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const DecodedCodePoint first = decodeUtf8(text);
    const bool invalid = first.value == kInvalidCodePoint && first.length == 1;
    if (invalid || !isUnicodeSpace(first.value)) {
      break;
    }
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedCodePoint last = decodeUtf8(text.substr(start));
    // The sequence must end exactly where the text does. For a space followed by a stray 0x80,
    // `start` lands on the space with length 1; without the length test the stray byte would be
    // cut off as if it were the blank.
    if (start + last.length != text.size() || !isUnicodeSpace(last.value)) {
      break;
    }
    text.remove_suffix(last.length);
  }
  return text;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(decodeUtf8(text).length);
    ++count;
  }
  return count;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const DecodedCodePoint cp = decodeUtf8(text);
    const std::string_view sequence = text.substr(0, cp.length);
    text.remove_prefix(cp.length);
    // The length tells a bad byte from a real U+FFFD in the text, which has the same value but
    // takes three bytes. The bad byte itself is written, as in \xff.
    if (cp.value == kInvalidCodePoint && cp.length == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(sequence[0]));
      continue;
    }
    switch (cp.value) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\a':
        out += "\\a";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintable(cp.value)) {
      out += sequence;
    } else if (cp.value < 0x20 || cp.value == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp.value));
    } else if (cp.value < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp.value));
    } else {
      // Beyond four hex digits the form has eight: U+1FFFE becomes \U0001fffe.
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp.value));
    }
  }
  out += '"';
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte sequences lie outside A to Z, so UTF-8 text stays valid and keeps its
    // length.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string normalizedWord(std::string_view word) { return asciiLower(trimSpace(word)); }

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (const std::string_view candidate : words) {
    if (candidate == word) {
      return true;
    }
  }
  return false;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const std::string_view needle : needles) {
    // An empty needle is found at position 0 and so matches any text, even an empty one.
    if (text.find(needle) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string_view firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (const std::string_view text : texts) {
    if (const std::string_view trimmed = trimSpace(text); !trimmed.empty()) {
      return trimmed;
    }
  }
  return {};
}

}  // namespace nbx
