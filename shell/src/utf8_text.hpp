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

// Decodes the scalar value starting at text[i] of valid UTF-8 and advances i.
char32_t next(std::string_view text, size_t& i);
void append(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_space(char32_t c);

// Cuts white space (Unicode sense) from both ends.
std::string_view trim(std::string_view text);

// Number of scalar values in valid UTF-8.
size_t length(std::string_view text);

}  // namespace vantor::utf8
