// Reading JSON that others wrote: bounded depth, time in proportion to the text, and the
// plain parse's values otherwise.
#include "framework/json_parse.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "support/cpu_timer.hpp"

namespace vantor::fw {
namespace {

using Json = nlohmann::ordered_json;

// depth levels of alternating objects and arrays around a number.
std::string nested(size_t depth, const std::string& inner = "7") {
  std::string open, close;
  open.reserve(depth * 5);
  close.reserve(depth);
  for (size_t i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "{\"k\":" : "[";
    close += i % 2 == 0 ? '}' : ']';
  }
  return open + inner + std::string(close.rbegin(), close.rend());
}

std::string many_keys(size_t n) {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += "\"key-" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return out + "}";
}

TEST(JsonParse, NestingUpToTheLimitIsReadAndDeeperIsRefusedWithItsPosition) {
  struct Case {
    size_t depth;
    bool read;
  };
  for (const Case c : {Case{1, true}, Case{100, true}, Case{kJsonDepthLimit, true}, Case{kJsonDepthLimit + 1, false},
                       Case{1000, false}, Case{300000, false}}) {
    const std::string text = nested(c.depth);
    auto parsed = parse_json(text);
    ASSERT_EQ(parsed.ok(), c.read) << c.depth;
    if (c.read) {
      EXPECT_EQ(*parsed, Json::parse(text)) << c.depth;
      continue;
    }
    // The opening of level 513: 257 object openings of 5 characters and 256 of arrays before it.
    EXPECT_EQ(parsed.error(), "parse error at line 1, column " + std::to_string(256 * 5 + 256 + 1) +
                                  ": nesting deeper than 512 levels")
        << c.depth;
  }
  // Arrays alone, on a later line; a bracket inside a string does not count.
  const std::string text = "\n [\"[[{\"," + std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']') + "]";
  EXPECT_EQ(parse_json(text).error(), "parse error at line 2, column " + std::to_string(8 + kJsonDepthLimit) +
                                          ": nesting deeper than 512 levels");
  EXPECT_TRUE(parse_json(std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']')).ok());
}

TEST(JsonParse, ValuesAreThePlainParsesAndAKeyGivenTwiceKeepsItsFirstPlaceAndLastValue) {
  for (const char* text : {
           R"({"a":1,"b":2,"a":3})",
           R"({"a":{"x":1,"z":[1]},"b":0,"a":{"y":2}})",
           R"({"a":[1,2],"a":5,"c":{"d":1,"d":{"e":2}}})",
           R"([{"k":1,"k":null},{"k":true},[],{}])",
           R"({"n":-1,"u":18446744073709551615,"f":1.5e300,"s":"\u00e9\ud83d\ude00","e":""})",
           "  \"text\"  ",
           "null",
       }) {
    const auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed->dump(), Json::parse(text).dump()) << text;  // dump: the members' order too
  }
  // Past the size at which an object's keys are indexed, the same rule.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"again","k39":{"x":1},"k0":[0]})";
  EXPECT_EQ(parse_json(text)->dump(), Json::parse(text).dump());
}

TEST(JsonParse, FaultsAreThePlainParsesTexts) {
  for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "{\"a\" 1}", "\"\\ud800\"", "tru", "\"\xff\""}) {
    const auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    std::string expected;
    try {
      [[maybe_unused]] const Json never = Json::parse(text);
    } catch (const Json::parse_error& e) {
      expected = e.what();
    }
    EXPECT_TRUE(expected.ends_with(parsed.error())) << parsed.error() << " / " << expected;
    EXPECT_TRUE(parsed.error().starts_with("parse error at line ")) << parsed.error();
  }
}

TEST(JsonParse, RootKeysAreKeptDroppedOrRefusedByTheFilter) {
  const RootKeyFilter filter = [](const std::string& key) -> Result<bool> {
    if (key == "bad") return err("no bad keys");
    return key.starts_with("keep");
  };
  const auto kept = parse_json(R"({"keep1":{"drop":1},"drop":{"a":[1,{"b":2}]},"keep2":[{"keep3":1}],"x":3})", filter);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->dump(), R"({"keep1":{"drop":1},"keep2":[{"keep3":1}]})");
  EXPECT_EQ(parse_json(R"({"keep":1,"bad":2})", filter).error(), "no bad keys");
  // A dropped member's syntax and depth still count.
  EXPECT_FALSE(parse_json(R"({"drop":[1,,]})", filter).ok());
  EXPECT_FALSE(parse_json("{\"drop\":" + nested(kJsonDepthLimit) + "}", filter).ok());
  EXPECT_TRUE(parse_json("{\"drop\":" + nested(kJsonDepthLimit - 1) + "}", filter).ok());
}

// Runs fn on a thread with the stack the shell's threads have by default (8 MiB, the usual
// limit), as the event loop and the task pool do.
void on_default_sized_stack(void (*fn)()) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 8u << 20), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* f) -> void* {
    reinterpret_cast<void (*)()>(f)();
    return nullptr;
  }, reinterpret_cast<void*>(fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonParse, TheDeepestValueReadIsCopiedPrintedComparedAndDestroyedOnAThreadsStack) {
  // What the shell does with a page's value: copies (emit, a task), wraps it (an event's
  // payload, the open-object detail), prints it into a script, compares, and lets it go.
  on_default_sized_stack([] {
    for (const std::string& text : {nested(kJsonDepthLimit), std::string(kJsonDepthLimit, '[') +
                                                                 std::string(kJsonDepthLimit, ']')}) {
      auto parsed = parse_json(text);
      ASSERT_TRUE(parsed.ok());
      const Json copy = *parsed;
      const Json wrapped = {{"event", "x"}, {"payload", {{"detail", copy}}}};
      EXPECT_EQ(wrapped["payload"]["detail"], *parsed);
      EXPECT_EQ(copy.dump(), text);
      EXPECT_GT(wrapped.dump(2).size(), text.size());
      Json moved = std::move(*parsed);
      moved = nullptr;
    }
  });
}

// CPU seconds to parse text, the best of three: what other processes do takes no part in it.
double seconds_to_parse(const std::string& text) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const test::CpuTimer timer;
    const auto parsed = parse_json(text);
    const double took = timer.seconds();
    EXPECT_TRUE(parsed.ok());
    best = std::min(best, took);
  }
  return best;
}

TEST(JsonParse, AnObjectOfManyKeysTakesAboutAsLongAsAnArrayOfTheSameSize) {
  // 200,000 distinct keys took tens of seconds when each insert scanned the keys before it.
  const std::string object = many_keys(200000);
  std::string array = object;
  array.front() = '[';
  array.back() = ']';
  for (size_t i = 0; i < array.size(); ++i) {
    if (array[i] == ':') array[i] = ',';
  }
  const double keys = seconds_to_parse(object), elements = seconds_to_parse(array);
  EXPECT_LT(keys, 5 * elements + 0.05) << keys << " s for the object, " << elements << " s for the array";
  auto parsed = parse_json(object);
  ASSERT_EQ(parsed->size(), 200000u);
  EXPECT_EQ(parsed->begin().key(), "key-0");
  EXPECT_EQ((*parsed)["key-199999"], 199999);
}

TEST(JsonParse, LoneSurrogatesAreRepairedInPlaceAndPairsAreLeft) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case c : {Case{R"("\ud800")", R"("\ufffd")"}, Case{R"("\udc00x\uD83D")", R"("\ufffdx\ufffd")"},
                       Case{R"("\ud83d\ude00")", R"("\ud83d\ude00")"}, Case{R"("\\ud800")", R"("\\ud800")"},
                       Case{R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"}, Case{R"("\ud80")", R"("\ud80")"}}) {
    std::string text = c.in;
    repair_lone_surrogates(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

}  // namespace
}  // namespace vantor::fw
