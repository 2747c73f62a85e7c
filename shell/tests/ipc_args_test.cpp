// The IPC layer's argument parse: what it packs as bytes, and that everything else is the
// plain JSON parse, for the byte-array fast path of the file commands.
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "framework/bridge.hpp"
#include "framework/call_args.hpp"
#include "framework/ipc.hpp"
#include "framework/json_parse.hpp"
#include "src/commands.hpp"
#include "support/cpu_timer.hpp"
#include "support/test_support.hpp"

namespace vantor::fw {
namespace {

struct Case {
  const char* body;
  bool packed;  // "bytes" arrives as one binary value
};

// The arguments with every packed array turned back into plain numbers.
Json unpacked(Json args) {
  if (!args.is_object()) return args;
  for (auto& [key, value] : args.items()) {
    if (value.is_binary()) value = Json(std::vector<uint8_t>(value.get_binary()));
  }
  return args;
}

// The body fed to a reader in pieces that end at the given offsets.
std::optional<Json> read_in_pieces(const std::string& body, std::vector<size_t> cuts) {
  CallArgsReader reader(true);
  size_t from = 0;
  cuts.push_back(body.size());
  for (const size_t cut : cuts) {
    reader.feed(std::string_view(body).substr(from, cut - from));
    from = cut;
  }
  return reader.finish();
}

// The packed parse must give what the plain one gives, value for value, however the body
// is cut into pieces.
void expect_same_as_plain(const std::string& body, bool packed) {
  const auto fast = parse_call_args(body, true);
  const auto plain = parse_call_args(body, false);
  ASSERT_EQ(fast.has_value(), plain.has_value());
  if (plain) {
    const bool is_packed = fast->is_object() && fast->contains("bytes") && (*fast)["bytes"].is_binary();
    EXPECT_EQ(is_packed, packed);
    EXPECT_EQ(unpacked(*fast), *plain);
  }
  std::mt19937 random(unsigned(body.size()));
  std::vector<std::vector<size_t>> splits;
  if (body.size() < 200) {
    for (size_t cut = 0; cut <= body.size(); ++cut) splits.push_back({cut});  // every two pieces
    std::vector<size_t> every(body.size());
    for (size_t i = 0; i < body.size(); ++i) every[i] = i;  // one byte at a time
    splits.push_back(every);
  }
  for (int n = 0; n < 3; ++n) {
    std::vector<size_t> cuts;
    for (size_t at = random() % 9000; at < body.size(); at += 1 + random() % 9000) cuts.push_back(at);
    splits.push_back(cuts);
  }
  for (const auto& cuts : splits) {
    const auto pieces = read_in_pieces(body, cuts);
    ASSERT_EQ(pieces.has_value(), fast.has_value()) << cuts.size() << " pieces, first cut at " << (cuts.empty() ? 0 : cuts[0]);
    if (fast) { ASSERT_EQ(*pieces, *fast) << cuts.size() << " pieces, first cut at " << (cuts.empty() ? 0 : cuts[0]); }
  }
}

TEST(CallArgs, PacksOnlyTopLevelArraysOfByteValues) {
  const Case cases[] = {
      {R"({"path":"/a","bytes":[0,1,255]})", true},
      {R"({"bytes":[7]})", true},
      {R"({"bytes":[]})", false},                // empty stays an array
      {R"({"bytes":[0,256]})", false},           // out of range: the ordinary array
      {R"({"bytes":[1,-1]})", false},
      {R"({"bytes":[1,2.0]})", false},
      {R"({"bytes":[1,"2"]})", false},
      {R"({"bytes":[1,[2]]})", false},
      {R"({"bytes":[1,{"a":2}]})", false},
      {R"({"bytes":[1,null,true]})", false},
      {R"({"outer":{"bytes":[1,2]}})", false},  // not a top-level key
      {" {\n \"a\" : \"]\\\"[\" , \"bytes\" : [ 1 ,\t2 ] } ", true},
      {R"({"bytes":[1e2]})", false},
      {R"({"bytes":[100],"bytes":"x"})", false},  // repeated keys: the plain parse decides
      {R"({"by\u0074es":[1,2]})", false},        // escaped key
      {R"({"x":[[1]],"bytes":[3],"y":{"z":[4]}})", true},
      // The four-byte path: every digit count, its edges, and where it hands over.
      {R"({"bytes":[0,9,10,99,100,199,200,249,250,255,1,22,133]})", true},
      {R"({"bytes":[12,34,56,256,7,8]})", false},
      {R"({"bytes":[12,34,56,1000,7,8]})", false},
      {R"({"bytes":[12,34,56,300,7,8]})", false},
      {R"({"bytes":[12,34,5.5,7,8,9]})", false},
      {R"({"bytes":[12,34,5e1,7,8,9]})", false},
      {R"({"bytes":[12,34,-5,7,8,9]})", false},
      {R"({"bytes":[12,34,[5],7,8]})", false},
      {R"({"bytes":[12,34,"5",7,8]})", false},
      {R"({"bytes":[12,34,null,7,8]})", false},
      {R"({"bytes":[12, 34 ,56,	78 , 90,1,2]})", true},
      {"{\"bytes\":[12,34,\n56,\r\n78,9]}", true},
      {R"({"bytes":[255,255,255,255],"s":"],]"})", true},
      {R"({"s":"[1,2]","bytes":[1,2,3,4,5,6,7],"t":[8,9]})", true},
      {R"({"bytes":[1,2,3,4,5,6,7,8]  })", true},
      {R"(["bytes",[1,2,3,4,5]])", false},  // not an object
      {R"({"bytes":[1,2,3,4,5],"bytes2":[6,7,8,9,10,11]})", true},
      {R"({"a":{"b":"]\"}"},"bytes":[1,2,3,4,5],"c":[1,"]"],"d":"\\"})", true},
      {R"({"bytes":[1,2,3,4,5],"bytes":[1]})", false},  // repeated after a packed one
      {R"({"bytes":[1,2,3,4,5],"by\u0074es":[1]})", false},
      {R"({"bytes":[1,2,3,4,5],"n":-1.5e3,"t":true,"f":false,"z":null})", true},
      {R"({"bytes":[1,12,123,1.25,1]})", false},
      {R"({"bytes":[1,12,123,1e-2,1]})", false},
      {R"({"bytes":[1,12,123,12E2,1]})", false},
      {R"({"bytes":[1 ,12 ,123 ]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expect_same_as_plain(c.body, c.packed);
    const auto packed = parse_call_args(c.body, true);
    const auto plain = parse_call_args(c.body, false);
    ASSERT_TRUE(packed && plain);
    EXPECT_EQ(*plain, Json::parse(c.body));
    const Json* bytes = packed->contains("bytes") ? &(*packed)["bytes"] : nullptr;
    EXPECT_EQ(bytes != nullptr && bytes->is_binary(), c.packed);
    if (!c.packed) {
      EXPECT_EQ(*packed, *plain);
    }
  }
}

TEST(CallArgs, LargeArraysPackToThePlainParsesBytes) {
  std::mt19937 random(11);
  std::string body = R"({"path":"/a/b","bytes":[)";
  for (int i = 0; i < 60000; ++i) {
    if (i > 0) body += random() % 97 == 0 ? ", " : ",";
    body += std::to_string(random() % 256);
  }
  body += "]}";
  expect_same_as_plain(body, true);

  // One bad value anywhere, and the plain parse decides alone.
  for (const char* bad : {"256", "01", "1.0", "-1", "\"1\"", "[1]", "1e0", "999", "2550"}) {
    for (const size_t at : {size_t(30), body.size() / 2, body.size() - 6}) {
      SCOPED_TRACE(std::string(bad) + " at " + std::to_string(at));
      const size_t comma = body.find(',', at);
      ASSERT_NE(comma, std::string::npos);
      expect_same_as_plain(body.substr(0, comma + 1) + bad + body.substr(comma), false);
    }
  }
  // Cut short: no array end, no object end.
  expect_same_as_plain(body.substr(0, body.size() - 2), false);
  expect_same_as_plain(body.substr(0, body.size() - 1), false);
}

TEST(CallArgs, LargeCompactArraysPackTheSameWholeOrInLargePieces) {
  // As JSON.stringify writes them: no spaces, so the two-cursor scan runs its whole course.
  std::mt19937 random(5);
  Bytes bytes(300000);
  for (auto& b : bytes) b = uint8_t(random());
  const std::string body = R"({"path":"/a","bytes":)" + Json(bytes).dump() + "}";
  const auto whole = parse_call_args(body, true);
  ASSERT_TRUE(whole && (*whole)["bytes"].is_binary());
  EXPECT_EQ(Bytes((*whole)["bytes"].get_binary()), bytes);
  for (const size_t piece : {size_t(4096), size_t(65536), size_t(1) << 20}) {
    std::vector<size_t> cuts;
    for (size_t at = piece; at < body.size(); at += piece) cuts.push_back(at);
    const auto pieces = read_in_pieces(body, cuts);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(*pieces, *whole) << piece;
  }
}

TEST(CallArgs, InvalidJsonIsRefusedEitherWay) {
  for (const char* body : {"", "{", R"({"bytes":[1,2)", R"({"bytes":[1,2 3]})", R"({"bytes":[1,2]]})", R"({"bytes":[1,2]}x)", "[1,2", R"({"bytes":[01]})",
                           R"({"bytes":[1,2],})", R"({"bytes":[1,,2]})",
                           R"({"bytes":[12,34,00,7,8,9]})", R"({"bytes":[12,34,05,7,8,9]})", R"({"bytes":[12,34,7,8,9,]})", R"({"a":"x,"bytes":[1]})"}) {
    SCOPED_TRACE(body);
    expect_same_as_plain(body, false);
    EXPECT_FALSE(parse_call_args(body, true));
    EXPECT_FALSE(parse_call_args(body, false));
  }
}

TEST(CallArgs, LoneSurrogatesReadAsTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD", grin = "\xF0\x9F\x98\x80";
  const struct {
    const char* body;
    std::string text;  // the value of "m"
  } cases[] = {
      {R"({"m":"a\ud800b"})", "a" + fffd + "b"},
      {R"({"m":"\uD800"})", fffd},
      {R"({"m":"\udc00x"})", fffd + "x"},
      {R"({"m":"\udfff\ud800"})", fffd + fffd},
      {R"({"m":"\ud83d\ude00"})", grin},
      {R"({"m":"\ud800\ud83d\ude00"})", fffd + grin},
      {R"({"m":"\ud83d\ude00\ude00"})", grin + fffd},
      {R"({"m":"\\ud800"})", "\\ud800"},  // an escaped backslash, then plain letters
      {R"({"m":"\\\ud800"})", "\\" + fffd},
      {R"({"m":"\u0041\ud800"})", "A" + fffd},
      {R"({"bytes":[1,2,3],"m":"\ud800"})", fffd},
      {R"({"m":"\ud800","bytes":[1,2,"\udbff"]})", fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expect_same_as_plain(c.body, std::string_view(c.body).find("[1,2,3]") != std::string_view::npos);
    const auto plain = parse_call_args(c.body, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)["m"], c.text);
  }
  const auto key = parse_call_args(R"({"\ud800":1})", true);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->contains(fffd));
  // Still refused: what is not JSON for another reason.
  for (const char* body : {R"({"m":"\ud800)", R"({"m":"\ud80"})", R"({"m":"\ud800\u"})", R"({"m":\ud800})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_call_args(body, true));
    EXPECT_FALSE(parse_call_args(body, false));
  }
}

TEST(CallArgs, LongStringsReadAsThePlainParseReadsThem) {
  const std::string long_text(70000, 'x');
  const std::string utf8 = [] {
    std::string t;
    while (t.size() < 70000) t += "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // split anywhere by the pieces
    return t;
  }();
  const std::string bodies[] = {
      R"({"path":")" + long_text + R"("})",
      R"({"a":")" + utf8 + R"(","bytes":[1,2,3],"b":")" + long_text + R"("})",
      R"({"path":")" + long_text + R"(\n"})",                          // an escape: the lexer reads it
      R"({"path":")" + long_text + "\x01" + R"("})",                    // a control character: refused
      R"({"path":")" + long_text + "\xC3" + R"("})",                    // cut UTF-8: refused
      R"({"path":")" + long_text + R"(","path":"short"})",              // a key twice: the last counts
      R"({"path":")" + long_text + R"("} x)",                           // something after the object
      R"({"path":")" + long_text + R"(","n":[1,2,{"k":")" + long_text + R"("}]})",
      R"({"path":")" + long_text,                                        // cut short
  };
  for (const auto& body : bodies) expect_same_as_plain(body, body.find("[1,2,3]") != std::string::npos);
  const auto args = parse_call_args(bodies[1], true);
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)["a"], utf8);
  EXPECT_EQ((*args)["b"], long_text);
  EXPECT_EQ(args->dump().find(R"("a":)"), 1u);  // the members keep their order
}

TEST(CallArgs, ArrayRootIsNotPacked) {
  const auto v = parse_call_args("[1,2,3]", true);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Json::parse("[1,2,3]"));
}

TEST(CallArgs, PackedBytesReadAsTheSameBytesAndTypeErrorsKeepTheirText) {
  Invocation call;
  call.name = "tauri_write_file_bytes";
  call.args = *parse_call_args(R"({"path":"/a","bytes":[0,128,255]})", true);
  auto bytes = args::bytes(call, "bytes");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (Bytes{0, 128, 255}));

  // A packed array where a text is expected is still called a sequence.
  call.args = *parse_call_args(R"({"path":[1,2]})", true);
  Invocation plain = call;
  plain.args = Json::parse(R"({"path":[1,2]})");
  const auto packed_error = args::string(call, "path");
  const auto plain_error = args::string(plain, "path");
  ASSERT_FALSE(packed_error);
  ASSERT_FALSE(plain_error);
  EXPECT_EQ(packed_error.error(), plain_error.error());
}

constexpr auto& frame = vantor::test::packed_frame;

std::optional<Json> read_frame(const std::string& body, bool pack, size_t piece = 1 << 20) {
  return read_packed_call(body_in_memory(body, piece), pack);
}

TEST(PackedCall, ReadsAsTheSameCallSentAsJson) {
  const std::string big(70000, '\x01');
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[size_t(i)] = char(i);
  struct Row {
    std::string body;
    std::string same_as;  // the JSON text of the same call
  };
  const auto numbers = [](const std::string& bytes) {
    std::vector<uint8_t> v(bytes.begin(), bytes.end());
    return Json(v).dump();
  };
  const Row rows[] = {
      {frame(R"({"path":"/a"})", {{"bytes", all}}), R"({"path":"/a","bytes":)" + numbers(all) + "}"},
      {frame("{}", {{"bytes", big}}), R"({"bytes":)" + numbers(big) + "}"},
      {frame(R"({"n":1})", {{"a", "\x05"}, {"b", all}}), R"({"n":1,"a":[5],"b":)" + numbers(all) + "}"},
      {frame(R"({"path":"/a"})", {{"bytes", ""}}), R"({"path":"/a","bytes":[]})"},
      {frame(R"({"path":"/a","bytes":[1,256]})", {}), R"({"path":"/a","bytes":[1,256]})"},
      {frame(R"({"path":"/ä"})", {{"bytes", all}}), R"({"path":"/ä","bytes":)" + numbers(all) + "}"},
  };
  for (const auto& row : rows) {
    for (const bool pack : {true, false}) {
      for (const size_t piece : {size_t(1), size_t(7), size_t(1) << 20}) {
        const auto got = read_frame(row.body, pack, piece);
        const auto want = parse_call_args(row.same_as, pack);
        ASSERT_TRUE(got) << row.same_as.substr(0, 60) << " piece " << piece;
        EXPECT_EQ(*got, *want) << row.same_as.substr(0, 60) << " pack " << pack << " piece " << piece;
      }
    }
  }
}

TEST(PackedCall, LoneSurrogatesInTheJsonPartReadAsTheReplacementCharacter) {
  const std::string body = frame(R"({"path":"/a\ud800","m":"\udc00\ud83d\ude00"})", {{"bytes", "\x01\x02"}});
  for (const bool pack : {true, false}) {
    for (const size_t piece : {size_t(1), size_t(1) << 20}) {
      const auto got = read_frame(body, pack, piece);
      ASSERT_TRUE(got) << pack << " " << piece;
      EXPECT_EQ((*got)["path"], "/a\xEF\xBF\xBD");
      EXPECT_EQ((*got)["m"], "\xEF\xBF\xBD\xF0\x9F\x98\x80");
    }
  }
}

TEST(PackedCall, AnythingButOneWholeFrameIsRefused) {
  const std::string good = frame(R"({"path":"/a"})", {{"bytes", "\x01\x02\x03"}});
  // Cut short anywhere, including inside a count, a key and the bytes.
  for (size_t n = 0; n < good.size(); ++n) {
    if (n == frame(R"({"path":"/a"})", {}).size()) continue;  // a frame with no arrays is whole
    EXPECT_FALSE(read_frame(good.substr(0, n), true)) << "cut at " << n;
  }
  const std::string refused[] = {
      good + "\x01",                                                  // a stray byte after it
      frame(R"([1,2])", {{"bytes", "\x01"}}),                         // arguments not an object
      frame(R"({"path":)", {{"bytes", "\x01"}}),                      // not JSON
      frame(R"({"bytes":[1]})", {{"bytes", "\x01"}}),                 // a key twice
      frame(R"({})", {{"a", "\x01"}, {"a", "\x02"}}),
      frame(R"({})", {{"\xff\xfe", "\x01"}}),                         // a key that is not UTF-8
      std::string("\xff\xff\xff\xff", 4) + "{}",                      // a length past the end
      frame(R"({})", {}) + std::string("\x01\x00\x00\x00" "a" "\xff\xff\xff\xff", 9) + "xyz",
  };
  for (const auto& body : refused) EXPECT_FALSE(read_frame(body, true)) << Json(body).dump();
  EXPECT_FALSE(read_frame("", true));
}

// ---- Bodies no page sends on purpose: nested past the depth limit, very many keys, one huge text.

// A call's arguments nested `depth` levels in all, the object of the arguments included.
std::string nested_args(size_t depth) {
  std::string open = "{\"path\":", close = "}";
  for (size_t i = 1; i < depth; ++i) {
    open += i % 2 == 1 ? "[" : "{\"k\":";
    close += i % 2 == 1 ? ']' : '}';
  }
  return open + "1" + std::string(close.rbegin(), close.rend());
}

std::string keys_args(size_t n) {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) out += "\"k" + std::to_string(i) + "\":[" + std::to_string(i % 256) + "],";
  return out + "\"path\":\"/a\"}";
}

enum class Path { Message, Post, Packed };

// The arguments as each path reads them: a message's text taken apart, a POST body read in the
// pieces WebKit hands it over in, a packed frame with a byte array after the JSON.
std::optional<Json> read_by(Path path, const std::string& body, bool pack) {
  switch (path) {
    case Path::Message: {
      const std::string text = "0123456789\"tauri_path_kind\"" + body;
      const auto call = parse_message_call(text, 10);
      if (!call) return std::nullopt;
      return parse_call_args(call->body, pack);
    }
    case Path::Post: {
      CallArgsReader reader(pack);
      for (size_t at = 0; at < body.size(); at += 1 << 20) reader.feed(std::string_view(body).substr(at, 1 << 20));
      return reader.finish();
    }
    case Path::Packed:
      return read_frame(frame(body, {{"bytes", "\x01\x02"}}), pack);
  }
  return std::nullopt;
}

using vantor::test::kAddressSanitizer;
// The sanitizer build is unoptimised and several times slower at every byte: a smaller long
// string there, and a bound that still tells linear from quadratic (tens of minutes).
constexpr size_t kLongString = kAddressSanitizer ? 16u << 20 : 100u << 20;
constexpr double kReadBound = kAddressSanitizer ? 120.0 : 20.0;

TEST(HostileBodies, EveryPathRefusesNestingPastTheLimitAndReadsEverythingElseInProportionToItsSize) {
  struct Row {
    std::string name;
    std::string body;
    bool read;  // false: not JSON the shell takes, answered as such
  };
  std::vector<Row> rows = {
      {"depth 2", nested_args(2), true},
      {"depth 1,000", nested_args(1000), false},
      {"depth at the limit", nested_args(kJsonDepthLimit), true},
      {"depth one past the limit", nested_args(kJsonDepthLimit + 1), false},
      {"depth 300,000", nested_args(300000), false},
      {"200,000 keys", keys_args(200000), true},
      {"a long string", "{\"path\":\"" + std::string(kLongString, 'a') + "\"}", true},
  };
  for (const auto& row : rows) {
    for (const Path path : {Path::Message, Path::Post, Path::Packed}) {
      for (const bool pack : {true, false}) {
        const test::CpuTimer timer;
        const auto args = read_by(path, row.body, pack);
        const double took = timer.seconds();
        const std::string where = row.name + " by path " + std::to_string(int(path)) + (pack ? " packed" : "");
        ASSERT_EQ(args.has_value(), row.read) << where;
        // Tens of seconds when each key cost a scan of the keys before it; CPU time, so a loaded
        // machine takes no part in it.
        EXPECT_LT(took, kReadBound) << where;
        if (!args) continue;
        ASSERT_TRUE(args->is_object()) << where;
        EXPECT_TRUE((*args)["path"].is_string() || row.name.starts_with("depth")) << where;
        if (row.name == "200,000 keys") {
          EXPECT_EQ(args->size(), path == Path::Packed ? 200002u : 200001u) << where;
          EXPECT_EQ(args->begin().key(), "k0") << where;
          // The small arrays are packed as bytes where the program's commands read them.
          EXPECT_EQ((*args)["k199999"].is_binary(), pack) << where;
        }
      }
    }
  }
}

// A call read with its "bytes" left in the body, as the write command reads it: the arguments
// without them, their bytes, and whether the whole body was one frame.
struct Streamed {
  std::optional<Json> args;
  std::string bytes;
  bool whole = false;
};

Streamed read_streamed(const std::string& body, size_t piece) {
  Streamed out;
  const BodyReader read = body_in_memory(body, piece);
  auto call = read_packed_call(read, true, [](std::string_view key, uint32_t) { return key == "bytes"; });
  if (!call) return out;
  out.args = call->args;
  if (!call->streamed) {
    out.whole = true;
    return out;
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : call->args.items()) keys.push_back(key);
  keys.push_back(call->streamed_key);
  StreamedBytes in(read, keys, call->streamed_size);
  char buf[5];
  for (size_t n; (n = in.read(buf, sizeof buf)) > 0;) out.bytes.append(buf, n);
  out.whole = out.bytes.size() == in.size() && in.finish();
  return out;
}

TEST(PackedCall, AStreamedArrayIsTheSameBytesAndItsFrameIsJudgedAsAWholeOne) {
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[size_t(i)] = char(i);
  const std::string good = frame(R"({"path":"/a"})", {{"bytes", all}});
  std::vector<std::string> bodies = {
      good,
      frame(R"({"path":"/a"})", {{"a", "\x05"}, {"bytes", all}, {"b", "\x06\x07"}}),
      frame(R"({"path":"/a"})", {{"other", all}}),                       // nothing streamed
      good + "\x01",                                                     // a stray byte after it
      frame(R"({"bytes":[1]})", {{"bytes", all}}),                       // a key twice
      frame(R"({})", {{"bytes", all}, {"bytes", "\x02"}}),
      frame(R"({})", {{"bytes", all}, {"\xff\xfe", "\x01"}}),           // a later key that is not UTF-8
      frame(R"({})", {{"bytes", all}}) + std::string("\x01\x00\x00\x00" "a" "\xff\xff\xff\xff", 9) + "xyz",
  };
  // Cut short anywhere, the streamed bytes included.
  for (size_t n = 0; n < good.size(); ++n) bodies.push_back(good.substr(0, n));
  for (const auto& body : bodies) {
    const auto whole = read_frame(body, true);
    for (const size_t piece : {size_t(1), size_t(3), size_t(1) << 20}) {
      const Streamed got = read_streamed(body, piece);
      ASSERT_EQ(got.args.has_value() && got.whole, whole.has_value()) << Json(body).dump() << " piece " << piece;
      if (!whole) continue;
      if (whole->contains("bytes")) {
        const auto& b = (*whole)["bytes"].get_binary();
        EXPECT_EQ(got.bytes, std::string(b.begin(), b.end()));
      }
      // The arguments before the streamed array, as the whole read gives them (the command
      // reads none after it).
      EXPECT_FALSE(got.args->contains("bytes"));
      for (const auto& [key, value] : got.args->items()) EXPECT_EQ(value, (*whole)[key]) << key;
      if (!whole->contains("bytes")) {
        EXPECT_EQ(*got.args, *whole);
      }
    }
  }
}

TEST(ByteText, Base64MatchesTheStandardEncoding) {
  std::mt19937 random(7);
  for (const size_t n : {0, 1, 2, 3, 4, 5, 255, 256, 65535, 65536, 65537, 1000003}) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = uint8_t(random());
    std::string want(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(want.data(), want.size(), bytes.data(), n, sodium_base64_VARIANT_ORIGINAL);
    want.pop_back();  // its terminating NUL
    EXPECT_EQ(bytes_to_base64(bytes), want) << n;
  }
}

TEST(ByteText, BytesReachATextOnlyTransportAsJsonNumbers) {
  std::string text;
  Responder plain([&](bool, std::string t) { text = std::move(t); });
  plain.resolve_bytes({0, 7, 255});
  EXPECT_EQ(text, "[0,7,255]");

  std::vector<uint8_t> got;
  bool text_sink_called = false;
  Responder both([&](bool, std::string) { text_sink_called = true; }, [&](std::vector<uint8_t> b) { got = std::move(b); });
  both.resolve_bytes({1, 2});
  both.resolve_bytes({3});  // one answer only
  both.reject("late");
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(text_sink_called);
}

TEST(MessageCall, SplitsKeyNameAndBody) {
  struct Row {
    std::string text;
    std::optional<std::array<std::string, 3>> want;  // key, name, body
  };
  const Row rows[] = {
      {R"(0123456789"plugin:app|version"{})", {{"0123456789", "plugin:app|version", "{}"}}},
      {R"(0123456789"tauri_x"{"path":"\"a\""})", {{"0123456789", "tauri_x", R"({"path":"\"a\""})"}}},
      {R"(0123456789"a\"b\\"{})", {{"0123456789", "a\"b\\", "{}"}}},       // escapes in the name
      {"0123456789\"n\\u00e4me\"[]", {{"0123456789", "n\xc3\xa4me", "[]"}}},
      {"0123456789\"n\xc3\xa4me\"", {{"0123456789", "n\xc3\xa4me", ""}}},  // raw UTF-8, no body
      {R"(0123456789"unterminated{})", std::nullopt},
      {R"(0123456789"ends with \")", std::nullopt},
      {R"(0123456789x"name"{})", std::nullopt},                           // key of another length
      {R"("name"{})", std::nullopt},                                       // no key at all
      {"012345678", std::nullopt},
      {R"(0123456789"\x"{})", std::nullopt},                               // not a JSON string
  };
  for (const auto& row : rows) {
    const auto got = parse_message_call(row.text, 10);
    ASSERT_EQ(got.has_value(), row.want.has_value()) << row.text;
    if (!got) continue;
    EXPECT_EQ(got->key, (*row.want)[0]) << row.text;
    EXPECT_EQ(got->name, (*row.want)[1]) << row.text;
    EXPECT_EQ(got->body, (*row.want)[2]) << row.text;
  }
}

}  // namespace
}  // namespace vantor::fw
