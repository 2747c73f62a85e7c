#pragma once
// Small text helpers shared by the framework and the services.
#include <string>
#include <string_view>

namespace vantor::fw {

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Percent-decodes "%XX" escapes; other bytes pass through.
std::string percent_decode_bytes(std::string_view s);
bool ends_with(std::string_view s, std::string_view suffix);
bool starts_with(std::string_view s, std::string_view prefix);
// ASCII letters lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view s);

}  // namespace vantor::fw
