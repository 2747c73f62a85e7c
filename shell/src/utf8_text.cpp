/*
 * Wraps the framework's UTF-8 validation and lossy repair, and adds a decoder, next, that reads
 * one value at text[i] and advances i. trim, length and the header's split all step through text
 * with next, so each bad byte counts as one U+FFFD value and is never white space.
 */
#include "src/utf8_text.hpp"

#include "framework/text.hpp"

namespace vantor::utf8 {
namespace {
constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

bool is_valid(std::string_view s) {
  return fw::is_valid_utf8(s);
}

std::string to_valid(std::string_view s) {
  return fw::utf8_lossy(s);
}

char32_t next(std::string_view s, size_t& i, Decode decode) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The sequence length comes from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx
  // gives 4; a continuation byte, or 0xF8 and up, gives 0.
  const size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > s.size() - i) {
    ++i;
    return kReplacement;
  }
  // Masks the lead byte's payload: for 0xC3 0xA9 it keeps 0x03, and the loop makes (0x03 << 6) |
  // 0x29 = 0xE9.
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont >> 6) != 0x2) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  if (decode == Decode::well_formed) {
    // Indexed by length: C0 80 spells 0, below 0x80, so it is overlong and reads as U+FFFD.
    static constexpr char32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      ++i;
      return kReplacement;
    }
  }
  i += len;
  return c;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text, Decode decode) {
  size_t begin = 0, end = text.size();
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    if (!is_space(next(text, i, decode))) {
      begin = at;
      break;
    }
    begin = i;
  }
  // Walk forward once more to find the end of the last non-space scalar.
  for (size_t i = begin; i < text.size();) {
    // end finishes just past the last non-space value; a trailing bad byte counts as non-space.
    if (!is_space(next(text, i, decode))) end = i;
  }
  if (begin >= text.size()) return {};
  return text.substr(begin, end - begin);
}

size_t length(std::string_view text, Decode decode) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) next(text, i, decode);
  return n;
}

}  // namespace vantor::utf8
