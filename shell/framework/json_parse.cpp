#include "framework/json_parse.hpp"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vantor::fw {
namespace {

using Json = nlohmann::ordered_json;
using Members = Json::object_t::Container;  // the ordered members, appended to directly

// Objects up to this many members find a key by scanning them; larger ones keep an index,
// since the ordered members alone make each insert cost a scan of all before it.
constexpr size_t kScannedMembers = 16;

// nlohmann prefixes its messages with an exception id that says nothing to a reader.
std::string plain_message(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    const auto close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return std::string(s);
}

// Where the text first opens a value deeper than the limit, in the parse's own words. Only
// called once the parse stopped there, so everything before it is valid JSON.
std::string too_deep_message(std::string_view text) {
  size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escape = false;
  for (const char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kJsonDepthLimit) break;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": nesting deeper than " + std::to_string(kJsonDepthLimit) + " levels";
}

// Builds the value from the parser's events, as the plain parse does, with the depth bounded
// and each object's keys found in constant time.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(const RootKeyFilter& root_key) : root_key_(root_key) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return scalar(Json(v)); }
  // The parser clears its buffer before the next token: a long text is moved, not copied.
  bool string(string_t& v) { return scalar(Json(std::move(v))); }
  bool binary(binary_t& v) { return scalar(Json::binary(std::move(v))); }

  bool start_object(size_t) { return open(Json::value_t::object); }
  bool start_array(size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (dropped_depth_ > 0) return true;
    Frame& top = open_.back();
    if (open_.size() == 1 && root_key_) {
      auto keep = root_key_(k);
      if (!keep) {
        error_ = keep.error();
        return false;
      }
      if (!*keep) {
        drop_next_ = true;
        return true;
      }
    }
    Members& members = top.value->get_ref<Json::object_t&>();
    size_t at = find(top, members, k);
    if (at == members.size()) {
      members.emplace_back(std::move(k), Json());
      if (top.index) {
        top.index->emplace(members.back().first, at);
      } else if (members.size() > kScannedMembers) {
        top.index = std::make_unique<Index>();
        for (size_t i = 0; i < members.size(); ++i) top.index->emplace(members[i].first, i);
      }
    }
    // A key given twice: its first member takes the last value.
    member_ = &members[at].second;
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = plain_message(e.what());
    return false;
  }

  Json& root() { return root_; }
  bool too_deep() const { return too_deep_; }
  std::string& error() { return error_; }

 private:
  using Index = std::unordered_map<std::string, size_t>;
  struct Frame {
    Json* value;                   // an object or an array
    std::unique_ptr<Index> index;  // objects only, once they are large
  };

  static size_t find(const Frame& top, const Members& members, const std::string& k) {
    if (top.index) {
      const auto it = top.index->find(k);
      return it == top.index->end() ? members.size() : it->second;
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == k) return i;
    }
    return members.size();
  }

  size_t depth() const { return open_.size() + dropped_depth_; }

  // Where a new value goes: the root, an array's end, or the member its key named.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back().value;
    if (top.is_array()) {
      auto& elements = top.get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool scalar(Json&& v) {
    if (drop_next_ || dropped_depth_ > 0) {
      drop_next_ = false;
      return true;
    }
    place(std::move(v));
    return true;
  }

  bool open(Json::value_t type) {
    if (depth() >= kJsonDepthLimit) {
      too_deep_ = true;
      return false;
    }
    if (drop_next_ || dropped_depth_ > 0) {
      drop_next_ = false;
      ++dropped_depth_;
      return true;
    }
    // Its parent's members do not change until it is closed, so the pointer holds till then.
    open_.push_back({place(Json(type)), nullptr});
    return true;
  }

  bool close() {
    if (dropped_depth_ > 0) {
      --dropped_depth_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  const RootKeyFilter& root_key_;
  Json root_;
  std::vector<Frame> open_;
  Json* member_ = nullptr;
  bool drop_next_ = false;     // the next value is a dropped member's
  size_t dropped_depth_ = 0;   // how deep inside a dropped member's value
  bool too_deep_ = false;
  std::string error_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at i, or -1 when it is not one.
int escaped_unit(std::string_view text, size_t i) {
  if (i > text.size() || text.size() - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_value(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

Result<Json> parse_json(std::string_view text, const RootKeyFilter& root_key) {
  Builder builder(root_key);
  if (Json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root());
  if (builder.too_deep()) return err(too_deep_message(text));
  return err(std::move(builder.error()));
}

void repair_lone_surrogates(std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const void* found = std::memchr(text.data() + i, '\\', text.size() - i);
    if (found == nullptr) return;
    i = size_t(static_cast<const char*>(found) - text.data());
    const int unit = escaped_unit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, its second character included; outside strings no JSON anyway
      continue;
    }
    if (unit <= 0xDBFF) {
      const int low = escaped_unit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;  // a pair
        continue;
      }
    }
    text.replace(i + 2, 4, "fffd");
    i += 6;
  }
}

}  // namespace vantor::fw
