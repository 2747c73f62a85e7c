#include "framework/call_args.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <glib.h>

#include "context/large_memory.hpp"
#include "framework/json_parse.hpp"

namespace vantor::fw {
namespace {

// A generic JSON lexer spends over a hundred instructions a byte on "[12,250,...]", which is
// most of a file's write call; this pass over the top level keeps everything but those arrays
// as text for the plain parse, and scans the arrays straight into bytes.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return unsigned(c - '0') <= 9; }

// "[b1,b2,...,bk," : the text of the elements already scanned when an array turns out not to
// be bytes, for the plain parse (the same tokens; spaces between them do not matter).
void append_scanned(std::string& text, const std::vector<uint8_t>& bytes) {
  text.reserve(text.size() + bytes.size() * 4 + 1);
  text += '[';
  for (const uint8_t b : bytes) {
    text += std::to_string(b);
    text += ',';
  }
}

// A page's text may hold a lone surrogate, which its JSON encoder writes as "\ud800"; it reads
// as U+FFFD. A body nested too deep is no JSON the shell takes.
std::optional<Json> parse_json_text(std::string& text) {
  repair_lone_surrogates(text);
  auto args = parse_json(text);
  if (!args) return std::nullopt;
  return std::move(*args);
}

}  // namespace

struct CallArgsReader::State {
  enum class At {
    Start,       // before the root
    FirstKey,    // after '{': a key or '}'
    Key,         // after ',': a key
    InKey,
    Colon,
    Value,       // after ':'
    Scalar,      // a number, true, false, null (or not JSON)
    InString,    // a string value
    Nested,      // an object or array value that is not being packed
    Bytes,       // an array value being packed
    AfterValue,  // ',' or '}'
    Done,        // after the root object: the plain parse judges the rest
    Plain,       // nothing more to pack: the text as it comes
  };
  // Inside Bytes.
  enum class Element { Start, Digits, After };

  bool pack;
  At at = At::Start;
  std::string text;  // the body, each packed array standing in as "0"
  // A value kept out of the text: a byte array (its "0" at `at`), or a long string without
  // escapes (its "\"\"" at `at`), which the generic lexer would take a character at a time.
  struct Packed {
    std::string key;
    size_t at;
    std::vector<uint8_t> bytes;
    bool is_text = false;
    std::string value;
  };
  std::vector<Packed> packed;
  bool packable = true;  // false: every packed array goes back into the text
  std::unordered_set<std::string> keys;  // the root's keys so far
  std::string key;
  // InString and Nested.
  bool escape = false, in_string = false;
  size_t string_start = 0;  // InString: where its content begins in text
  bool string_escaped = false;
  int depth = 0;
  // Bytes.
  std::vector<uint8_t> bytes;
  size_t count = 0;  // bytes scanned; bytes.size() is room
  Element element = Element::Start;
  unsigned value = 0, digits = 0;

  explicit State(bool p) : pack(p) {
    if (!pack) at = At::Plain;
  }

  void give_up() {
    packable = false;
    at = At::Plain;
  }

  // Ends Bytes on a character that no byte array has; the array goes back into the text and the
  // structural pass goes on inside it from c.
  void not_bytes() {
    bytes.resize(count);
    append_scanned(text, bytes);
    if (element != Element::Start) text += std::to_string(value);  // its digits, as they came
    if (element == Element::After) text += ' ';                   // "1 2" must stay two tokens
    bytes = {};
    at = At::Nested;
    depth = 1;
    in_string = escape = false;
  }

  // Room for `room` more bytes past the ones scanned; only that much is written (and so touched).
  void grow_bytes(size_t room) {
    if (bytes.size() - count >= room) return;
    if (count + room > bytes.capacity()) {
      // Four times as much: a 16 MiB file's bytes are copied 10 MiB in all on the way, and the
      // room past its end is never touched.
      std::vector<uint8_t> bigger;
      context::reserve_large(bigger, std::max(count + room, bytes.capacity() * 4));
      bigger.assign(bytes.begin(), bytes.begin() + ptrdiff_t(count));
      bytes = std::move(bigger);
    }
    bytes.resize(count + room);
  }

  // One element in the usual shape, "d," "dd," or "ddd," as JSON.stringify writes it, from four
  // bytes at p and without a branch on the number of digits; false (nothing consumed) for
  // anything else, which then goes character by character.
  static bool plain_element(const char*& p, uint8_t*& o) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    const uint32_t d = w - 0x30303030u;  // the digits' values, where they are digits
    // Non-zero in each byte that is not an ASCII digit (a carry only spoils bytes after one).
    const uint32_t not_digit =
        ((w & 0xf0f0f0f0u) ^ 0x30303030u) | (((w + 0x06060606u) & 0xf0f0f0f0u) ^ 0x30303030u);
    if (not_digit == 0) return false;
    const unsigned len = unsigned(__builtin_ctz(not_digit)) >> 3;
    // The digits moved to the top of three bytes (short numbers get leading zero digits).
    const uint32_t x = (d << (8 * (3 - len))) & 0xffffffu;
    const unsigned v = (x & 0xff) * 100 + ((x >> 8) & 0xff) * 10 + (x >> 16);
    const unsigned after = (w >> (8 * len)) & 0xff;
    const bool leading_zero = (len > 1) & ((d & 0xff) == 0);
    if ((len == 0) | leading_zero | (v > 255) | (after != ',')) return false;
    *o++ = uint8_t(v);
    p += len + 1;
    return true;
  }

  // Elements from p in two halves of [p, end) at once: each element's end depends on its own
  // bytes, so one cursor waits on every load; two independent ones keep the core busy.
  static void plain_elements_in_two(const char*& p, const char* end, uint8_t*& o) {
    if (end - p < 4096) return;
    const char* half = static_cast<const char*>(std::memchr(p + (end - p) / 2, ',', size_t(end - p) / 4));
    if (half == nullptr) return;
    const char* const mid = half + 1;  // where the second half's first element starts
    const char* p1 = p;
    const char* p2 = mid;
    uint8_t* o1 = o;
    uint8_t* const o2_begin = o + (mid - p) / 2 + 1;  // past the most the first half can give
    uint8_t* o2 = o2_begin;
    bool more1 = true, more2 = true;
    while (more1 && more2) {
      more1 = p1 < mid && plain_element(p1, o1);
      more2 = end - p2 >= 4 && plain_element(p2, o2);
    }
    while (more2 && end - p2 >= 4) more2 = plain_element(p2, o2);
    while (p1 < mid && plain_element(p1, o1)) {
    }
    if (p1 != mid) {  // the first half needs the careful path: what the second gave is dropped
      p = p1;
      o = o1;
      return;
    }
    std::memmove(o1, o2_begin, size_t(o2 - o2_begin));
    p = p2;
    o = o1 + (o2 - o2_begin);
  }

  // Scans array elements from p; gives the first character not consumed. The room made for
  // the elements grows with what the array has shown so far: a small array in a large piece
  // would otherwise make (and clear) room for all the piece could hold, for each such array.
  const char* scan_bytes(const char* p, const char* end) {
    while (p < end && at == At::Bytes) {
      const size_t most = std::max<size_t>(64, count * 4);
      p = scan_bytes_within(p, p + std::min(size_t(end - p), most));
    }
    return p;
  }

  const char* scan_bytes_within(const char* p, const char* end) {
    // At most one element per two characters of this piece (and one for the split of two halves).
    grow_bytes(size_t(end - p) / 2 + 2);
    uint8_t* o = bytes.data() + count;
    while (p < end) {
      if (element == Element::Start) {
        plain_elements_in_two(p, end, o);
        while (end - p >= 4 && plain_element(p, o)) {
        }
        if (p == end) break;
        const char c = *p;
        if (is_space(c)) {
          ++p;
        } else if (is_digit(c)) {
          value = unsigned(c - '0');
          digits = 1;
          element = Element::Digits;
          ++p;
        } else {
          break;  // not an element
        }
        continue;
      }
      const char c = *p;
      if (element == Element::Digits) {
        if (is_digit(c)) {
          if (value == 0 || digits == 3) break;  // a leading zero, or four digits
          value = value * 10 + unsigned(c - '0');
          ++digits;
          ++p;
          continue;
        }
        if (value > 255 || c == '.' || c == 'e' || c == 'E') break;  // too large, or not an integer
        element = Element::After;
      }
      // After an element's digits.
      if (is_space(c)) {
        ++p;
        continue;
      }
      if (c != ',' && c != ']') break;
      *o++ = uint8_t(value);
      element = Element::Start;
      ++p;
      if (c == ']') {
        count = size_t(o - bytes.data());
        bytes.resize(count);
        text += '0';
        packed.push_back({key, text.size() - 1, std::move(bytes)});
        bytes = {};
        count = 0;
        at = At::AfterValue;
        return p;
      }
    }
    count = size_t(o - bytes.data());
    if (p < end) not_bytes();
    return p;
  }

  // A long string value that text ends with (and its closing quote), moved out of the text when
  // it is one the plain parse reads as its bytes: no escape, no control character, UTF-8.
  void take_string() {
    constexpr size_t kLongString = 64 * 1024;
    const size_t size = text.size() - 1 - string_start;
    if (string_escaped || size < kLongString) return;
    const char* s = text.data() + string_start;
    if (std::any_of(s, s + size, [](char c) { return uint8_t(c) < 0x20; })) return;
    if (!g_utf8_validate(s, gssize(size), nullptr)) return;
    Packed taken{key, string_start - 1, {}, true, std::string(s, size)};
    text.resize(string_start);
    text += '"';
    packed.push_back(std::move(taken));
  }

  // Skips a string's content up to and past its closing quote; gives where it stopped.
  const char* skip_string(const char* p, const char* end, bool& closed) {
    closed = false;
    if (!escape) {
      // Straight to the first quote or backslash: a long text is passed over at memory speed.
      const void* quote = std::memchr(p, '"', size_t(end - p));
      const char* stop = quote ? static_cast<const char*>(quote) : end;
      const void* backslash = std::memchr(p, '\\', size_t(stop - p));
      p = backslash ? static_cast<const char*>(backslash) : stop;
    }
    for (; p < end; ++p) {
      if (escape) {
        escape = false;
      } else if (*p == '\\') {
        escape = true;
      } else if (*p == '"') {
        closed = true;
        return p + 1;
      }
    }
    return p;
  }

  void feed(const char* p, const char* end) {
    while (p < end) {
      const char* from = p;  // what this step consumed goes into the text, unless it packs it
      switch (at) {
        case At::Plain:
        case At::Done:
          p = end;
          break;
        case At::Start:
          if (is_space(*p)) {
            ++p;
          } else if (*p == '{') {
            at = At::FirstKey;
            ++p;
          } else {
            give_up();
          }
          break;
        case At::FirstKey:
        case At::Key:
          if (is_space(*p)) {
            ++p;
          } else if (*p == '"') {
            key.clear();
            at = At::InKey;
            ++p;
          } else {
            give_up();  // "{}" and every malformed object go to the plain parse as they are
          }
          break;
        case At::InKey: {
          const char* q = p;
          while (q < end && *q != '"' && *q != '\\') ++q;
          key.append(p, q);
          p = q;
          if (p == end) break;
          if (*p == '\\') {
            give_up();  // escaped keys: the plain parse decides what they are
            break;
          }
          ++p;
          // A repeated key: the plain parse decides which value counts.
          if (!keys.insert(key).second) {
            give_up();
            break;
          }
          at = At::Colon;
          break;
        }
        case At::Colon:
          if (is_space(*p)) {
            ++p;
          } else if (*p == ':') {
            at = At::Value;
            ++p;
          } else {
            give_up();
          }
          break;
        case At::Value:
          if (is_space(*p)) {
            ++p;
          } else if (*p == '[') {
            ++p;
            at = At::Bytes;
            element = Element::Start;
            count = 0;
            p = scan_bytes(p, end);
            continue;  // scan_bytes keeps its own text
          } else if (*p == '"') {
            at = At::InString;
            escape = string_escaped = false;
            ++p;
            string_start = text.size() + size_t(p - from);
          } else if (*p == '{') {
            at = At::Nested;
            depth = 1;
            in_string = escape = false;
            ++p;
          } else {
            at = At::Scalar;
          }
          break;
        case At::Scalar:
          while (p < end && !is_space(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
          if (p < end) at = At::AfterValue;
          break;
        case At::InString: {
          bool closed;
          p = skip_string(p, end, closed);
          string_escaped = string_escaped || std::memchr(from, '\\', size_t(p - from)) != nullptr;
          if (closed) {
            text.append(from, p);
            from = p;
            take_string();
            at = At::AfterValue;
          }
          break;
        }
        case At::Nested:
          while (p < end && depth > 0) {
            if (in_string) {
              bool closed;
              p = skip_string(p, end, closed);
              if (closed) in_string = false;
              continue;
            }
            const char c = *p++;
            if (c == '"') {
              in_string = true;
              escape = false;
            } else if (c == '{' || c == '[') {
              ++depth;
            } else if (c == '}' || c == ']') {
              --depth;
            }
          }
          if (depth == 0) at = At::AfterValue;
          break;
        case At::Bytes:
          p = scan_bytes(p, end);
          continue;
        case At::AfterValue:
          if (is_space(*p)) {
            ++p;
          } else if (*p == ',') {
            at = At::Key;
            ++p;
          } else if (*p == '}') {
            at = At::Done;
            ++p;
          } else {
            give_up();
          }
          break;
      }
      text.append(from, p);
    }
  }

  std::optional<Json> finish() {
    if (at == At::Bytes) not_bytes();  // cut short
    if (at != At::Done) packable = false;
    if (!packable && !packed.empty()) {
      // Every packed array back as its text: the plain parse sees what the body said.
      std::string plain;
      size_t from = 0;
      for (const auto& p : packed) {
        plain.append(text, from, p.at - from);
        if (p.is_text) {
          plain += '"';
          plain += p.value;
          plain += '"';
          from = p.at + 2;
          continue;
        }
        append_scanned(plain, p.bytes);
        plain.back() = ']';
        from = p.at + 1;
      }
      plain.append(text, from);
      text = std::move(plain);
      packed.clear();
    }
    auto args = parse_json_text(text);
    if (!args) return std::nullopt;
    if (packed.empty() || !args->is_object()) return args;
    // Each key once, in the text's order: the packed arrays are found in one walk of the members.
    auto next = packed.begin();
    for (auto& [k, value] : args->get_ref<Json::object_t&>()) {
      if (next == packed.end()) break;
      if (k != next->key) continue;
      value = next->is_text ? Json(std::move(next->value)) : Json::binary(std::move(next->bytes));
      ++next;
    }
    return args;
  }
};

CallArgsReader::CallArgsReader(bool pack_byte_arrays) : s_(std::make_unique<State>(pack_byte_arrays)) {}
CallArgsReader::~CallArgsReader() = default;

void CallArgsReader::feed(std::string_view piece) { s_->feed(piece.data(), piece.data() + piece.size()); }

std::optional<Json> CallArgsReader::finish() { return s_->finish(); }

std::optional<Json> parse_call_args(std::string_view body, bool pack_byte_arrays) {
  if (body == "{}") return Json::object();  // most calls
  if (!pack_byte_arrays) {
    std::string text(body);
    return parse_json_text(text);
  }
  CallArgsReader reader(true);
  reader.feed(body);
  return reader.finish();
}

std::string bytes_to_json(const std::vector<uint8_t>& bytes) {
  // Each byte is one four-byte store of its digits and a comma from a table, advanced by the
  // piece's length: no division and no branch on the number of digits.
  struct Piece {
    uint32_t text;
    uint32_t size;
  };
  static const auto kPieces = [] {
    std::array<Piece, 256> t{};
    for (int i = 0; i < 256; ++i) {
      char buf[8] = {};
      const int n = std::snprintf(buf, sizeof buf, "%d,", i);
      std::memcpy(&t[i].text, buf, 4);
      t[i].size = uint32_t(n);
    }
    return t;
  }();
  std::string out;
  // At most four bytes per byte and the brackets; the last store may reach one past the text.
  const size_t most = bytes.size() * 4 + 2;
  context::reserve_large(out, most);
  out.resize(most);
  char* p = out.data();
  *p++ = '[';
  for (const uint8_t b : bytes) {
    const Piece& piece = kPieces[b];
    std::memcpy(p, &piece.text, 4);
    p += piece.size;
  }
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  out.resize(size_t(p - out.data()));
  return out;
}

std::string bytes_to_base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  context::reserve_large(out, (bytes.size() + 2) / 3 * 4);
  out.resize((bytes.size() + 2) / 3 * 4);
  char* p = out.data();
  const uint8_t* in = bytes.data();
  size_t left = bytes.size();
  for (; left >= 3; left -= 3, in += 3, p += 4) {
    const uint32_t v = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
    p[0] = kDigits[v >> 18];
    p[1] = kDigits[(v >> 12) & 63];
    p[2] = kDigits[(v >> 6) & 63];
    p[3] = kDigits[v & 63];
  }
  if (left > 0) {
    const uint32_t v = uint32_t(in[0]) << 16 | (left == 2 ? uint32_t(in[1]) << 8 : 0);
    p[0] = kDigits[v >> 18];
    p[1] = kDigits[(v >> 12) & 63];
    p[2] = left == 2 ? kDigits[(v >> 6) & 63] : '=';
    p[3] = '=';
  }
  return out;
}

namespace {

bool read_exact(const BodyReader& read, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const size_t got = read(p, n);
    if (got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

std::optional<uint32_t> read_count(const BodyReader& read) {
  uint8_t b[4];
  if (!read_exact(read, b, 4)) return std::nullopt;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// n bytes of the body. Room for them is made once a first small piece has come, so a count the
// body does not back costs little.
std::optional<std::vector<uint8_t>> read_run(const BodyReader& read, uint32_t n) {
  constexpr size_t kFirst = 4096, kPiece = 1 << 20, kMostAtOnce = 256u << 20;
  std::vector<uint8_t> out;
  while (out.size() < n) {
    const size_t at = out.size();
    if (at == kFirst) context::reserve_large(out, std::min<size_t>(n, kMostAtOnce));
    out.resize(at + std::min(at < kFirst ? kFirst : kPiece, n - at));
    if (!read_exact(read, out.data() + at, out.size() - at)) return std::nullopt;
  }
  return out;
}

}  // namespace

BodyReader body_in_memory(std::string_view body, size_t piece) {
  return [body, piece, at = size_t(0)](void* out, size_t n) mutable {
    n = std::min({n, piece, body.size() - at});
    std::memcpy(out, body.data() + at, n);
    at += n;
    return n;
  };
}

namespace {

// n bytes of the body read and dropped.
bool skip_run(const BodyReader& read, uint64_t n) {
  char piece[4096];
  while (n > 0) {
    const size_t want = size_t(std::min<uint64_t>(n, sizeof piece));
    if (!read_exact(read, piece, want)) return false;
    n -= want;
  }
  return true;
}

// The frame's byte arrays from the reader's place into args, up to the body's end; false when
// they are not whole ones. With stream, stops before the bytes of the first array it takes;
// without streamed, only judges them (their keys go into args as null).
bool read_packed_arrays(const BodyReader& read, Json& args, bool pack_byte_arrays, const StreamTest& stream,
                        PackedCall* streamed) {
  // The keys taken so far, so that each frame key costs the same however many the call has.
  auto& members = static_cast<Json::object_t::Container&>(args.get_ref<Json::object_t&>());
  std::unordered_set<std::string> taken;
  for (const auto& member : members) taken.insert(member.first);
  while (true) {
    uint8_t first;
    if (read(&first, 1) == 0) return true;
    // The first byte of a key's length is already read.
    uint8_t more[3];
    if (!read_exact(read, more, 3)) return false;
    const uint32_t key_size = uint32_t(first) | uint32_t(more[0]) << 8 | uint32_t(more[1]) << 16 | uint32_t(more[2]) << 24;
    auto key = read_run(read, key_size);
    if (!key) return false;
    std::string name(key->begin(), key->end());
    if (!g_utf8_validate(name.data(), gssize(name.size()), nullptr)) return false;
    const auto count = read_count(read);
    if (!count || !taken.insert(name).second) return false;
    if (stream && *count > 0 && stream(name, *count)) {
      streamed->streamed = true;
      streamed->streamed_key = std::move(name);
      streamed->streamed_size = *count;
      return true;
    }
    if (streamed == nullptr) {
      if (!skip_run(read, *count)) return false;
      members.emplace_back(std::move(name), nullptr);
      continue;
    }
    auto bytes = read_run(read, *count);
    if (!bytes) return false;
    if (!pack_byte_arrays || bytes->empty()) {
      Json plain = Json::array();
      for (const uint8_t b : *bytes) plain.push_back(b);
      members.emplace_back(std::move(name), std::move(plain));
    } else {
      members.emplace_back(std::move(name), Json::binary(std::move(*bytes)));
    }
  }
}

}  // namespace

std::optional<PackedCall> read_packed_call(const BodyReader& read, bool pack_byte_arrays, const StreamTest& stream) {
  const auto json_size = read_count(read);
  if (!json_size) return std::nullopt;
  auto json_text = read_run(read, *json_size);
  if (!json_text) return std::nullopt;
  auto args = parse_call_args({reinterpret_cast<const char*>(json_text->data()), json_text->size()}, pack_byte_arrays);
  if (!args || !args->is_object()) return std::nullopt;
  PackedCall call;
  call.args = std::move(*args);
  if (!read_packed_arrays(read, call.args, pack_byte_arrays, stream, &call)) return std::nullopt;
  return call;
}

std::optional<Json> read_packed_call(const BodyReader& read, bool pack_byte_arrays) {
  auto call = read_packed_call(read, pack_byte_arrays, nullptr);
  if (!call) return std::nullopt;
  return std::move(call->args);
}

StreamedBytes::StreamedBytes(BodyReader read, std::vector<std::string> keys, uint64_t size)
    : read_(std::move(read)), keys_(std::move(keys)), size_(size), left_(size) {}

size_t StreamedBytes::read(void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  size_t done = 0;
  n = size_t(std::min<uint64_t>(n, left_));
  while (done < n) {
    const size_t got = read_(p + done, n - done);
    if (got == 0) break;
    done += got;
  }
  left_ -= done;
  return done;
}

bool StreamedBytes::finish() {
  // Whatever of the array is still unread is skipped.
  if (!skip_run(read_, left_)) return false;
  left_ = 0;
  // The arrays after it are read only to judge the frame: the command took what it reads.
  Json keys = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(keys.get_ref<Json::object_t&>());
  for (const auto& key : keys_) members.emplace_back(key, nullptr);
  return read_packed_arrays(read_, keys, false, nullptr, nullptr);
}

}  // namespace vantor::fw
