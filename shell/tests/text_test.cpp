// Repairing UTF-8: each maximal invalid prefix becomes one U+FFFD.
#include <gtest/gtest.h>

#include "framework/text.hpp"

namespace vantor::fw {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPrefix) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"\xC0\xAF", r + r},              // overlong lead
      {"\xE2\x82", r},                  // cut short: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xED\xA0\x80", r + r + r},      // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x98", r},
      {"a\x80" "b", "a" + r + "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
  // Runs of ASCII are taken a word at a time: the same wherever the rest falls in a word.
  for (const auto& c : cases) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9, 16}) {
        const std::string a(before, 'a'), z(after, 'z');
        EXPECT_EQ(utf8_lossy(a + c.in + z), a + c.out + z) << before << " " << testing::PrintToString(c.in);
        EXPECT_EQ(is_valid_utf8(a + c.in + z), c.in == c.out) << before << " " << testing::PrintToString(c.in);
        EXPECT_EQ(is_valid_utf8(a + c.in + a + c.in + z), c.in == c.out);
      }
    }
  }
}

}  // namespace
}  // namespace vantor::fw
