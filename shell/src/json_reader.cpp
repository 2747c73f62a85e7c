#include "src/json_reader.hpp"

#include <functional>
#include <set>

#include "framework/json_parse.hpp"

namespace vantor {

fw::Result<nlohmann::ordered_json> parse_json_strict(std::string_view text,
                                                     std::initializer_list<std::string_view> read_keys) {
  std::set<std::string, std::less<>> seen;
  const fw::RootKeyFilter track = [&](const std::string& key) -> fw::Result<bool> {
    bool read = false;
    for (const auto k : read_keys) read = read || k == key;
    if (!read) return false;  // its value is parsed for syntax and dropped
    if (!seen.insert(key).second) return fw::err("duplicate key \"" + key + "\"");
    return true;
  };
  // The underlying parser skips a byte order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fw::err("unexpected byte order mark at line 1, column 1");
  // A hand-edited file may hold an escaped lone surrogate: it reads as U+FFFD, as a page's does.
  std::string repaired(text);
  fw::repair_lone_surrogates(repaired);
  return fw::parse_json(repaired, track);
}

std::string json_type_phrase(const nlohmann::ordered_json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "a value";
}

}  // namespace vantor
