// The IPC layer's argument parse: what it packs as bytes, and that everything else is the
// plain JSON parse, for the byte-array fast path of the file commands.
#include <gtest/gtest.h>

#include "framework/ipc.hpp"
#include "src/commands.hpp"

namespace vantor::fw {
namespace {

struct Case {
  const char* body;
  bool packed;  // "bytes" arrives as one binary value
};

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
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

TEST(CallArgs, InvalidJsonIsRefusedEitherWay) {
  for (const char* body : {"", "{", R"({"bytes":[1,2)", R"({"bytes":[1,2]}x)", "[1,2", R"({"bytes":[01]})",
                           R"({"bytes":[1,2],})", R"({"bytes":[1,,2]})", R"({"a":"x,"bytes":[1]})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_call_args(body, true));
    EXPECT_FALSE(parse_call_args(body, false));
  }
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

}  // namespace
}  // namespace vantor::fw
