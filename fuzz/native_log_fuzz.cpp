// Log lines read back from the file, and the redaction of any text.
#include "fuzz_support.hpp"
#include "src/log_redaction.hpp"
#include "src/native_log.hpp"
#include "src/utf8_text.hpp"

using namespace vantor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);

  if (auto entry = parse_native_log_entry(in)) {
    // What we write for an entry reads back as that entry.
    const std::string line = serialize_native_log_entry(*entry);
    auto again = parse_native_log_entry(line);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *entry);
  }

  const std::string sanitized = sanitize_log_text(in);
  FUZZ_CHECK(utf8::is_valid(sanitized));
  // Its shortcut for plain text changes nothing.
  FUZZ_CHECK(sanitized == sanitize_log_text_in_full(in));
  FUZZ_CHECK(utf8::is_valid(clean_log_text(in, 64)));
  // Tokens reach the redactor already repaired.
  FUZZ_CHECK(utf8::is_valid(redact_log_token(utf8::to_valid(in))));

  const auto parts = fuzz::split(in, 4);  // level, area, message, detail
  // The log writes its lines as the JSON library would, any text in any field.
  const DesktopNativeLogEntry raw{size, std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                                  parts[3].empty() ? std::nullopt : std::optional<std::string>(parts[3])};
  FUZZ_CHECK(serialize_native_log_entry(raw) ==
             to_json(raw).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (auto e = normalize_frontend_log_entry(parts[0], parts[1], parts[2], parts[3])) {
    FUZZ_CHECK(utf8::is_valid(e->level) && utf8::is_valid(e->area) && utf8::is_valid(e->message));
    FUZZ_CHECK(!e->detail || utf8::is_valid(*e->detail));
  }
  return 0;
}
