#pragma once
// What the native log does to text before writing it: secrets (credential keys and
// their values, URL passwords and queries, authorization headers, JWTs) replaced by
// markers, control characters and runs of white space folded.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantor {

std::string sanitize_log_text(std::string_view text);
// The same without its shortcut for text no rule can apply to; for checking that shortcut.
std::string sanitize_log_text_in_full(std::string_view text);
std::string redact_log_token(std::string_view token);
// A URL given whole (white space inside it included), with its password, query and
// value-carrying fragment redacted, then the text redaction applied.
std::string redact_log_url(std::string_view url);
// Control characters to spaces, white space collapsed, at most `max` characters.
std::string clean_log_text(std::string_view text, size_t max);

}  // namespace vantor
