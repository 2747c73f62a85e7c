#include "src/json_reader.hpp"

#include <functional>
#include <set>

namespace vantor {
namespace {

struct DuplicateKey {
  std::string key;
};

// nlohmann prefixes its messages with an exception id that says nothing to a reader.
std::string plain_message(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    const auto close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return std::string(s);
}

}  // namespace

fw::Result<nlohmann::ordered_json> parse_json_strict(std::string_view text,
                                                     std::initializer_list<std::string_view> read_keys) {
  using Json = nlohmann::ordered_json;
  std::set<std::string, std::less<>> seen;
  // Depth 1 is the members of the root; deeper keys belong to values nobody reads by key.
  auto track = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key || depth != 1) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    bool read = false;
    for (const auto k : read_keys) read = read || k == key;
    if (!read) return false;  // its value is parsed for syntax and dropped
    if (!seen.insert(key).second) throw DuplicateKey{key};
    return true;
  };
  // The underlying parser skips a byte order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fw::err("unexpected byte order mark at line 1, column 1");
  try {
    return Json::parse(text.begin(), text.end(), track);
  } catch (const DuplicateKey& d) {
    return fw::err("duplicate key \"" + d.key + "\"");
  } catch (const Json::exception& e) {
    return fw::err(plain_message(e.what()));
  }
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
