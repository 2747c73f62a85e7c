// Reading UTF-8 one value at a time, well-formed or by shape, and what trimming,
// counting and splitting make of text that is not valid.
#include "src/utf8_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::utf8 {
namespace {

// Decodes the whole text with next(), which moves i forward itself. The checks flag any step that
// fails to move forward or that runs past the end of the text.
std::vector<char32_t> values(std::string_view text, Decode decode) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    out.push_back(next(text, i, decode));
    EXPECT_GT(i, at);
    EXPECT_LE(i, text.size());
  }
  return out;
}

// The value next() returns for each ill-formed unit it skips.
constexpr char32_t R = 0xFFFD;

// well_formed turns every byte of an overlong, surrogate or out-of-range sequence into its own R.
// by_shape reads as one value any sequence whose lead and continuation bytes fit together,
// whatever value they encode. Both modes give one R per byte of a cut sequence. length() must
// agree with the number of values that next() yields.
TEST(Utf8Next, ReadsEachSequenceOrOneByteAsReplacement) {
  const struct {
    std::string in;
    std::vector<char32_t> well_formed, by_shape;
  } cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {'a', 0xE9, 0x20AC, 0x1F600}, {'a', 0xE9, 0x20AC, 0x1F600}},
      {"\xEF\xBF\xBD", {R}, {R}},
      {"\xC0\xA0", {R, R}, {0x20}},                     // overlong space
      {"\xE0\x80\xA0", {R, R, R}, {0x20}},
      {"\xF0\x80\x80\xA0", {R, R, R, R}, {0x20}},
      {"\xED\xA0\x80", {R, R, R}, {0xD800}},            // surrogate
      {"\xF4\x90\x80\x80", {R, R, R, R}, {0x110000}},  // beyond U+10FFFF
      {"\xF7\xBF\xBF\xBF", {R, R, R, R}, {0x1FFFFF}},
      {"\xF8\x80", {R, R}, {R, R}},                     // no lead byte of four or fewer
      {"\x80x", {R, 'x'}, {R, 'x'}},                    // stray continuation
      {"\xE2\x82x", {R, R, 'x'}, {R, R, 'x'}},          // cut short by a non-continuation
      {"\xE2\x82", {R, R}, {R, R}},                     // cut short by the end
      {"\xF0\x9F\x98", {R, R, R}, {R, R, R}},
      {std::string("a\0b", 3), {'a', 0, 'b'}, {'a', 0, 'b'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values(c.in, Decode::well_formed), c.well_formed) << testing::PrintToString(c.in);
    EXPECT_EQ(values(c.in, Decode::by_shape), c.by_shape) << testing::PrintToString(c.in);
    EXPECT_EQ(length(c.in, Decode::well_formed), c.well_formed.size()) << testing::PrintToString(c.in);
    EXPECT_EQ(length(c.in, Decode::by_shape), c.by_shape.size()) << testing::PrintToString(c.in);
  }
}

// Both lists sit near the edges of the space ranges, so an off-by-one bound fails here. R and a
// value beyond the code space are not spaces.
TEST(Utf8IsSpace, IsTheWhiteSpaceProperty) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                             0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t others[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 'a', 0x84, 0x86, 0x180E, 0x1FFF,
                             0x200B, 0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001, R, 0x110000};
  for (char32_t c : spaces) EXPECT_TRUE(is_space(c)) << std::hex << uint32_t(c);
  for (char32_t c : others) EXPECT_FALSE(is_space(c)) << std::hex << uint32_t(c);
}

// Only values that decode as space under the chosen mode are cut. Overlong encodings of space
// therefore go under by_shape but stay under well_formed. Ill-formed bytes are never space and
// stop the trim.
TEST(Utf8Trim, CutsWhiteSpaceAndKeepsIllFormedBytes) {
  const struct {
    std::string in, well_formed, by_shape;
  } cases[] = {
      {"", "", ""},
      {" \t\n ", "", ""},
      {"\xE3\x80\x80\xC2\xA0 a b\xE2\x80\xA8\v", "a b", "a b"},
      {"\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B"},
      {" \xFF ", "\xFF", "\xFF"},
      {" \xE2\x82 x", "\xE2\x82 x", "\xE2\x82 x"},
      {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0", "x"},  // overlong spaces
      {"\xC0\xA0\xC0\xA0", "\xC0\xA0\xC0\xA0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.well_formed) << testing::PrintToString(c.in);
    EXPECT_EQ(trim(c.in, Decode::by_shape), c.by_shape) << testing::PrintToString(c.in);
  }
}

// The predicate decides what separates pieces, and runs of separators yield no empty pieces. Each
// piece is a view handed to the callback, which copies it into a string here.
TEST(Utf8Split, DropsSeparatorRunsAndEmptyPieces) {
  const struct {
    std::string in;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"  ", {}},
      {"a", {"a"}},
      {" a  b\xE3\x80\x80" "c ", {"a", "b", "c"}},
      {"a\xFF" "b \x80", {"a\xFF" "b", "\x80"}},  // an ill-formed byte is no separator
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    split(c.in, is_space, [&](std::string_view piece) { got.emplace_back(piece); });
    EXPECT_EQ(got, c.pieces) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vantor::utf8
