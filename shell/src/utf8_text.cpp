#include "src/utf8_text.hpp"

#include "framework/text.hpp"

namespace vantor::utf8 {
bool is_valid(std::string_view s) {
  return fw::is_valid_utf8(s);
}

std::string to_valid(std::string_view s) {
  return fw::utf8_lossy(s);
}

char32_t next(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  char32_t c;
  if (b < 0x80) {
    c = b, i += 1;
  } else if (b < 0xE0) {
    c = ((b & 0x1F) << 6) | cont(1), i += 2;
  } else if (b < 0xF0) {
    c = ((b & 0x0F) << 12) | (cont(1) << 6) | cont(2), i += 3;
  } else {
    c = ((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), i += 4;
  }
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

std::string_view trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    if (!is_space(next(text, i))) {
      begin = at;
      break;
    }
    begin = i;
  }
  // Walk forward once more to find the end of the last non-space scalar.
  for (size_t i = begin; i < text.size();) {
    if (!is_space(next(text, i))) end = i;
  }
  if (begin >= text.size()) return {};
  return text.substr(begin, end - begin);
}

size_t length(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace vantor::utf8
