#include "framework/text.hpp"

#include <cstdint>
#include <cstring>

namespace vantor::fw {
namespace {

// The sequence length a lead byte announces and the range of its second byte;
// false for a byte that cannot lead a sequence.
bool lead(unsigned char c, size_t& n, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

// How many bytes from s[i] form a valid prefix of the announced sequence.
size_t valid_prefix(std::string_view s, size_t i, size_t n, unsigned char lo, unsigned char hi) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t k = 1;
  if (i + k < s.size() && b(i + k) >= lo && b(i + k) <= hi) {
    ++k;
    while (k < n && i + k < s.size() && b(i + k) >= 0x80 && b(i + k) <= 0xBF) ++k;
  }
  return k;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t valid_sequence(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo, hi;
  if (!lead(c, n, lo, hi)) return 0;
  return valid_prefix(s, i, n, lo, hi) == n ? n : 0;
}

// How many bytes a maximal invalid prefix at s[i] spans (one U+FFFD each).
size_t invalid_span(std::string_view s, size_t i) {
  size_t n;
  unsigned char lo, hi;
  if (!lead(static_cast<unsigned char>(s[i]), n, lo, hi)) return 1;
  return valid_prefix(s, i, n, lo, hi);
}

// Length of the run of ASCII bytes from s[i], which need no look at their neighbours;
// most text is one, so it goes a word at a time.
size_t ascii_run(std::string_view s, size_t i) {
  const size_t start = i;
  for (uint64_t word; i + sizeof word <= s.size(); i += sizeof word) {
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - start;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    i += ascii_run(s, i);
    if (i == s.size()) break;
    const size_t n = valid_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const size_t ascii = ascii_run(s, i)) {
      out.append(s.substr(i, ascii));
      i += ascii;
      continue;
    }
    const size_t n = valid_sequence(s, i);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_span(s, i);
    }
  }
  return out;
}

std::string percent_decode_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += char(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace vantor::fw
