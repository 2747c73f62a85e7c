// The text of a question, apart from the dialog that shows it.
#include <glib.h>

#include <cstdio>

#include "src/confirm_dialog.hpp"
#include "src/url.hpp"

namespace vantor {
namespace {

// These categories either draw nothing or do not draw as a distinct glyph. Letters, marks and
// spaces pass through unchanged.
bool shows_as_itself(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
      return false;
    default:
      return true;
  }
}

// The text is repaired first so that each g_utf8_next_char step lands on a whole character. The
// loop is bounded by the size, not a terminator, so an embedded NUL is also escaped. %04X pads to
// four digits, so U+1F becomes "<U+001F>".
std::string visible(std::string_view text) {
  const std::string valid = url::utf8_repair(text);
  std::string out;
  for (const char* p = valid.c_str(); p < valid.c_str() + valid.size(); p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c != 0 && shows_as_itself(c)) {
      out.append(p, size_t(g_utf8_next_char(p) - p));
      continue;
    }
    char code[16];
    std::snprintf(code, sizeof code, "<U+%04X>", unsigned(c));
    out += code;
  }
  return out;
}

bool contains_ascii_case_insensitive(std::string_view text, std::string_view part) {
  // An empty part always counts as found; a part longer than the text never does.
  if (part.empty() || part.size() > text.size()) return part.empty();
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (g_ascii_strncasecmp(text.data() + i, part.data(), part.size()) == 0) return true;
  }
  return false;
}

bool internationalised(const std::string& host) {
  // True when the first label or any later one carries the punycode prefix.
  return host.rfind("xn--", 0) == 0 || host.find(".xn--") != std::string::npos;
}

}  // namespace

std::string url_for_confirmation(std::string_view text) {
  std::string shown = visible(text);
  const auto parsed = url::parse(text);
  // The case-insensitive match means a host the text already gives in ASCII, in any letter case,
  // is not repeated.
  if (parsed && parsed->special() && parsed->host && internationalised(*parsed->host) &&
      !contains_ascii_case_insensitive(shown, *parsed->host)) {
    shown += "\n\nHost name in ASCII form: " + *parsed->host;
  }
  return shown;
}

}  // namespace vantor
