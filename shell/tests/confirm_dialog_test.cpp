// What a question shows of the URL it asks about, without a display.
#include <gtest/gtest.h>

#include "src/confirm_dialog.hpp"

namespace vantor {
namespace {

TEST(UrlForConfirmation, ShowsTheTextAsActedOnWithNothingHiddenAndAnIdnHostInAscii) {
  struct Case {
    const char* text;
    const char* shown;
  } const cases[] = {
      {"https://a.example/api", "https://a.example/api"},
      {"HTTPS://Host/x?a=1#f", "HTTPS://Host/x?a=1#f"},
      // A look-alike letter (Cyrillic a): the ASCII form tells it apart.
      {"https://\xD0\xB0pple.com", "https://\xD0\xB0pple.com\n\nHost name in ASCII form: xn--pple-43d.com"},
      {"https://b\xC3\xBC\x63her.example/\xC3\xBC", "https://b\xC3\xBC\x63her.example/\xC3\xBC\n\nHost name in ASCII form: xn--bcher-kva.example"},
      // Already in ASCII form, in any letter case: nothing to add.
      {"https://xn--pple-43d.com/", "https://xn--pple-43d.com/"},
      {"https://XN--PPLE-43D.com", "https://XN--PPLE-43D.com"},
      {"ftp://xn--pple-43d.com/a", "ftp://xn--pple-43d.com/a"},
      // Line breaks and invisible characters cannot draw a paragraph or hide a part.
      {"https://a.example/x\n\nOnly continue", "https://a.example/x<U+000A><U+000A>Only continue"},
      {"https://a.example/\xE2\x80\xAEmoc.elppa", "https://a.example/<U+202E>moc.elppa"},
      {"https://a.example/\xE2\x80\x8B" "b\xE2\x80\xA8" "c", "https://a.example/<U+200B>b<U+2028>c"},
      {"https://a.example/\tb\x7F", "https://a.example/<U+0009>b<U+007F>"},
      // Not a URL the parser reads: shown as it is, with nothing hidden.
      {"not a url\r", "not a url<U+000D>"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_for_confirmation(c.text), c.shown) << c.text;
  }
  EXPECT_EQ(url_for_confirmation(std::string_view("a\0b", 3)), "a<U+0000>b");
  EXPECT_EQ(url_for_confirmation("https://a.example/\xFF"), "https://a.example/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vantor
