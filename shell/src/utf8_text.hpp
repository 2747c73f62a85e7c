#pragma once
// UTF-8 text helpers: lossy repair, scalar iteration, Unicode white space.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantor::utf8 {

bool is_valid(std::string_view bytes);

// Every ill-formed sequence (maximal subpart) becomes U+FFFD.
std::string to_valid(std::string_view bytes);

// A path's bytes as text, ill-formed sequences replaced by U+FFFD.
inline std::string path_text(const std::filesystem::path& p) { return to_valid(p.native()); }

// Which sequences next() reads as one value.
enum class Decode {
  well_formed,  // UTF-8 proper: no overlong forms, surrogates or values past U+10FFFF
  by_shape,     // any lead byte with its continuation bytes, whatever value they spell
};

// Decodes the value starting at text[i] and advances i past it. A sequence that
// is not one reads as U+FFFD and advances one byte, so it is never white space.
char32_t next(std::string_view text, size_t& i, Decode decode = Decode::well_formed);
void append(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_space(char32_t c);

// Cuts white space (Unicode sense) from both ends.
std::string_view trim(std::string_view text, Decode decode = Decode::well_formed);

// The number of values next() reads in text: the scalar values of valid UTF-8.
size_t length(std::string_view text, Decode decode = Decode::well_formed);

// Calls piece(text) for each run between values for which is_separator holds;
// empty runs are skipped.
template <class IsSeparator, class Piece>
void split(std::string_view text, IsSeparator is_separator, Piece piece) {
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    if (is_separator(next(text, i))) {
      if (start != std::string_view::npos) piece(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) piece(text.substr(start));
}

}  // namespace vantor::utf8
