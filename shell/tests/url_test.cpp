/*
 * Table-driven tests of the URL parser. Each Case gives an input, an optional base and the
 * expected href or a failure. One parameterised test parses the base, then the input against it,
 * and checks that the result parses again to the same href. Four tables cover schemes and hosts,
 * paths with their queries and fragments, file URLs, and relative resolution. Plain tests after
 * them read the parsed parts, the reasons given by parse_with_reason, form-urlencoded splitting,
 * percent decoding and UTF-8 repair.
 */
#include "src/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantor::url {
namespace {

// One parse expectation. All three members point at string literals in the static tables below, so
// they stay valid for the whole run.
struct Case {
  const char* input;
  const char* base;      // nullptr: absolute parse
  const char* expected;  // href, or nullptr for failure
};

// gtest finds this through argument-dependent lookup, so a failing parameter is named by its input
// and base instead of by raw struct bytes. The expected href is left out of the name.
void PrintTo(const Case& c, std::ostream* os) {
  *os << '"' << c.input << '"' << (c.base ? std::string(" against ") + c.base : "");
}

// An empty fixture that only names the parameterised suite; the four INSTANTIATE calls below feed
// it their tables.
class Parses : public ::testing::TestWithParam<Case> {};

// A base that fails to parse ends the case at once. Going on would parse the input with no base
// and test an absolute parse instead of the resolution the row means.
TEST_P(Parses, ToTheSerialisationOrFails) {
  const Case& c = GetParam();
  std::optional<Url> base;
  if (c.base) {
    base = parse(c.base);
    ASSERT_TRUE(base) << "base must parse";
  }
  // &*base is the address of the optional's value, which lives until the end of the test and so
  // outlasts the call.
  auto url = parse(c.input, base ? &*base : nullptr);
  if (c.expected == nullptr) {
    // The message is streamed only when the expectation fails, which here means url holds a value,
    // so href() is never called on an empty optional.
    EXPECT_FALSE(url) << "parsed as " << url->href();
  } else {
    ASSERT_TRUE(url) << "failed";
    EXPECT_EQ(url->href(), c.expected);
    // The serialisation is a fixed point.
    auto again = parse(url->href());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->href(), url->href());
  }
}

// A default port is dropped only when it matches the scheme: 80 goes for http but stays for https.
// Leading zeros count for nothing (0080 is 80), and an empty port means no port. 65536 is outside
// the 16-bit range and fails. Only the last "@" splits credentials from the host, so an earlier
// one is escaped as %40. Only the first ":" splits user from password, so a later one becomes %3A.
const Case kSchemesAndHosts[] = {
    {"http://example.com", nullptr, "http://example.com/"},
    {"HTTPS://EXAMPLE.COM/A?B#C", nullptr, "https://example.com/A?B#C"},
    {"http://example.com:80/", nullptr, "http://example.com/"},
    {"https://example.com:443/", nullptr, "https://example.com/"},
    {"https://example.com:80/", nullptr, "https://example.com:80/"},
    {"ws://h:80/", nullptr, "ws://h/"},
    {"wss://h:443", nullptr, "wss://h/"},
    {"ftp://h:21/x", nullptr, "ftp://h/x"},
    {"http://h:0080/", nullptr, "http://h/"},
    {"http://h:/", nullptr, "http://h/"},
    {"http://h:65535/", nullptr, "http://h:65535/"},
    {"http://h:65536/", nullptr, nullptr},
    {"http://h:8a/", nullptr, nullptr},
    {"http://user:pa ss@h/", nullptr, "http://user:pa%20ss@h/"},
    {"http://a@b@h/", nullptr, "http://a%40b@h/"},
    {"http://:@h/", nullptr, "http://h/"},
    {"http://u:p:q@h/", nullptr, "http://u:p%3Aq@h/"},
    {"http://@/", nullptr, nullptr},
    {"http://", nullptr, nullptr},
    {"http:///h/p", nullptr, "http://h/p"},
    {"http:\\\\h\\a\\b", nullptr, "http://h/a/b"},
    {"http:h/p", nullptr, "http://h/p"},
    {"http://ex%41mple.com/", nullptr, "http://example.com/"},
    {"http://exa mple.com/", nullptr, nullptr},
    {"http://ex%2Fample/", nullptr, nullptr},
    {"http://a<b/", nullptr, nullptr},
    {"http://h%00/", nullptr, nullptr},
    {"http://\xC3\xA9xample.com/", nullptr, "http://xn--xample-9ua.com/"},
    {"http://B\xC3\xBC" "cher.DE/", nullptr, "http://xn--bcher-kva.de/"},
    {"http://%C3%A9.com/", nullptr, "http://xn--9ca.com/"},
    {"http://%ff.com/", nullptr, nullptr},
    // IPv4 in its number forms.
    {"http://192.168.0.1/", nullptr, "http://192.168.0.1/"},
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/"},
    {"http://0x7F000001/", nullptr, "http://127.0.0.1/"},
    {"http://127.1/", nullptr, "http://127.0.0.1/"},
    {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
    {"http://0/", nullptr, "http://0.0.0.0/"},
    {"http://0x/", nullptr, "http://0.0.0.0/"},
    {"http://256.0.0.1/", nullptr, nullptr},
    {"http://1.2.3.256/", nullptr, nullptr},
    {"http://1.2.65536/", nullptr, nullptr},
    {"http://1.2.65535/", nullptr, "http://1.2.255.255/"},
    {"http://4294967296/", nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://09.1/", nullptr, nullptr},
    {"http://1..2/", nullptr, nullptr},
    {"http://example.1a/", nullptr, "http://example.1a/"},
    {"http://foo.0x/", nullptr, nullptr},
    {"http://foo.09/", nullptr, nullptr},
    // IPv6 and its compressed form.
    {"http://[::1]:8080/", nullptr, "http://[::1]:8080/"},
    {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
    {"http://[1:0:0:2:0:0:3:4]/", nullptr, "http://[1::2:0:0:3:4]/"},
    {"http://[1:0:2:3:4:5:6:7]/", nullptr, "http://[1:0:2:3:4:5:6:7]/"},
    {"http://[::]/", nullptr, "http://[::]/"},
    {"http://[ABCD::]/", nullptr, "http://[abcd::]/"},
    {"http://[::ffff:192.168.1.2]/", nullptr, "http://[::ffff:c0a8:102]/"},
    {"http://[::1.2.3]/", nullptr, nullptr},
    {"http://[::01.2.3.4]/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"http://[1::2::3]/", nullptr, nullptr},
    {"http://[1:2]/", nullptr, nullptr},
    {"http://[::1/", nullptr, nullptr},
    {"http://[g::1]/", nullptr, nullptr},
};
// In the IPv4 rows, "0x7f.1" is 127 followed by a last part that fills the remaining three bytes,
// giving 127.0.0.1. "2130706433" is the whole address as one number. In "1.2.65535" the last part
// fills two bytes as 255.255, while 65536 overflows them. "09.1" fails because a leading 0 means
// octal and 9 is not an octal digit. "example.1a" stays a domain because its last label is not
// numeric.
INSTANTIATE_TEST_SUITE_P(SchemesAndHosts, Parses, ::testing::ValuesIn(kSchemesAndHosts));

const Case kPathsQueriesFragments[] = {
    {"http://h/a/./b/../c", nullptr, "http://h/a/c"},
    {"http://h/a/%2e/b/%2E%2e/c", nullptr, "http://h/a/c"},
    {"http://h/a/.%2E/b", nullptr, "http://h/b"},
    {"http://h/a/..", nullptr, "http://h/"},
    {"http://h/a/.", nullptr, "http://h/a/"},
    {"http://h/../../x", nullptr, "http://h/x"},
    {"http://h/a/...", nullptr, "http://h/a/..."},
    {"http://h/a b/\"<>`{}^?x", nullptr, "http://h/a%20b/%22%3C%3E%60%7B%7D%5E?x"},
    {"http://h/%zz%41", nullptr, "http://h/%zz%41"},
    {"http://h/\xC3\xA9", nullptr, "http://h/%C3%A9"},
    {"http://h/?a b\"#<>'", nullptr, "http://h/?a%20b%22#%3C%3E'"},
    {"foo://h/?a'b", nullptr, "foo://h/?a'b"},
    {"http://h/?'", nullptr, "http://h/?%27"},
    {"http://h/#a b`\"<>#", nullptr, "http://h/#a%20b%60%22%3C%3E#"},
    {"http://h/?", nullptr, "http://h/?"},
    {"http://h/#", nullptr, "http://h/#"},
    {"http://h/\x01\x7f", nullptr, "http://h/%01%7F"},
    // Stripping and removal of tab and newline.
    {"  \t http://h/ \x01\x1f ", nullptr, "http://h/"},
    {"ht\ttp://h\n/a\rb", nullptr, "http://h/ab"},
    {"http://h/a\xFF" "b", nullptr, "http://h/a%EF%BF%BDb"},
    // Opaque paths and non-special schemes.
    {"mailto:Someone@Example.com?subject=Hi there", nullptr,
     "mailto:Someone@Example.com?subject=Hi%20there"},
    {"MAILTO:a@b", nullptr, "mailto:a@b"},
    {"tel:+1 555 0100", nullptr, "tel:+1 555 0100"},
    {"tel:+1\x01" "2", nullptr, "tel:+1%012"},
    {"javascript:alert(1)", nullptr, "javascript:alert(1)"},
    {"obsidian://open?vault=My Vault", nullptr, "obsidian://open?vault=My%20Vault"},
    {"obsidian://Open/a/../b", nullptr, "obsidian://Open/b"},
    {"Foo://User@Host:99/p", nullptr, "foo://User@Host:99/p"},
    {"foo://", nullptr, "foo://"},
    {"foo://h:x/", nullptr, nullptr},
    {"foo://a b/", nullptr, nullptr},
    {"foo://%41/", nullptr, "foo://%41/"},
    {"foo:/a/b", nullptr, "foo:/a/b"},
    {"foo:/.//a", nullptr, "foo:/.//a"},
    {"foo:/..//a", nullptr, "foo:/.//a"},
    {"foo:a\\b", nullptr, "foo:a\\b"},
    {"foo://h\\a", nullptr, nullptr},
    {"foo://h/a\\b", nullptr, "foo://h/a\\b"},
    {"a+b-c.d:x", nullptr, "a+b-c.d:x"},
    // Not absolute.
    {"", nullptr, nullptr},
    {"   ", nullptr, nullptr},
    {"//h/p", nullptr, nullptr},
    {"/p", nullptr, nullptr},
    {"1http://h/", nullptr, nullptr},
    {"example.com", nullptr, nullptr},
    {"localhost:8080", nullptr, "localhost:8080"},
};
// Leading and trailing controls and spaces are stripped, and tab, CR and LF are removed anywhere,
// even inside the scheme. "foo:/..//a" keeps a "/." prefix so its href does not start with "//",
// which would reparse as a host. "localhost:8080" parses as scheme localhost with an opaque path.
INSTANTIATE_TEST_SUITE_P(PathsQueriesFragments, Parses, ::testing::ValuesIn(kPathsQueriesFragments));

// File URLs drop localhost in any case and turn a drive letter written with "|" into ":". A ".."
// cannot climb above the drive, so "C|/x/../.." ends at "/C:/". Against a file base, "C:/x" is
// absolute with scheme "c", while "C|/x" and "/x" resolve, and "/x" keeps the base's drive.
const Case kFile[] = {
    {"file:///home/u/a b.txt", nullptr, "file:///home/u/a%20b.txt"},
    {"file:/home/u", nullptr, "file:///home/u"},
    {"file:home", nullptr, "file:///home"},
    {"file://localhost/etc", nullptr, "file:///etc"},
    {"file://LOCALHOST/etc", nullptr, "file:///etc"},
    {"file://server/share", nullptr, "file://server/share"},
    {"file://C|/x", nullptr, "file:///C:/x"},
    {"file:///C|/x/../..", nullptr, "file:///C:/"},
    {"file:\\\\h\\p", nullptr, "file://h/p"},
    {"file://[::1]/p", nullptr, "file://[::1]/p"},
    {"file://a%20b/", nullptr, nullptr},
    {"file:", nullptr, "file:///"},
    {"x", "file:///a/b", "file:///a/x"},
    {"?q", "file:///a/b?z", "file:///a/b?q"},
    {"C|/x", "file:///a/b", "file:///C:/x"},
    {"C:/x", "file:///a/b", "c:/x"},
    {"/x", "file:///C:/a/b", "file:///C:/x"},
    {"//h/x", "file:///a", "file://h/x"},
    {"", "file:///a/b?q#f", "file:///a/b?q"},
};
INSTANTIATE_TEST_SUITE_P(File, Parses, ::testing::ValuesIn(kFile));

const Case kRelative[] = {
    {"c", "http://u:p@h:81/a/b?q#f", "http://u:p@h:81/a/c"},
    {"../c", "http://h/a/b/d", "http://h/a/c"},
    {"../../../c", "http://h/a/b", "http://h/c"},
    {"/c", "http://h/a/b", "http://h/c"},
    {"\\c", "http://h/a/b", "http://h/c"},
    {"//other/c", "http://h/a/b", "http://other/c"},
    {"\\\\other\\c", "https://h/a/b", "https://other/c"},
    {"https://other", "http://h/a", "https://other/"},
    {"http:c", "http://h/a/b", "http://h/a/c"},
    {"http:/c", "http://h/a/b", "http://h/c"},
    {"https:c", "http://h/a/b", "https://c/"},
    {"?x", "http://h/a/b?q#f", "http://h/a/b?x"},
    {"#g", "http://h/a/b?q#f", "http://h/a/b?q#g"},
    {"", "http://h/a/b?q#f", "http://h/a/b?q"},
    {".", "http://h/a/b", "http://h/a/"},
    {"..", "http://h/a/b", "http://h/"},
    {"c", "foo://h/a/b", "foo://h/a/c"},
    {"\\c", "foo://h/a/b", "foo://h/a/\\c"},
    {"//x/y", "foo://h/a", "foo://x/y"},
    {"#frag", "mailto:a@b?s", "mailto:a@b?s#frag"},
    {"x", "mailto:a@b", nullptr},
    {"?x", "tel:1", nullptr},
    {"callback?code=1", "http://127.0.0.1:9000/auth/oauth/p/", "http://127.0.0.1:9000/auth/oauth/p/callback?code=1"},
};
INSTANTIATE_TEST_SUITE_P(Relative, Parses, ::testing::ValuesIn(kRelative));

// The username stays percent-encoded as written, the host is lowercased, and pathname() shows the
// path after dot segments are removed, so "/a/%2e%2E/b" becomes "/b". A non-special scheme
// followed by "//" gets a host and an empty, non-opaque path. mailto gets an opaque path and no
// host.
TEST(UrlParts, ExposeSchemeHostPortPathQueryFragment) {
  auto u = parse("HTTP://Us%20er:pw@Example.COM:8080/a/%2e%2E/b?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_TRUE(u->special());
  EXPECT_EQ(u->username, "Us%20er");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->pathname(), "/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "top");

  auto m = parse("mailto:a@b");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->special());
  EXPECT_TRUE(m->opaque_path);
  EXPECT_FALSE(m->host);
  EXPECT_EQ(m->pathname(), "a@b");
  EXPECT_FALSE(m->query);

  auto c = parse("obsidian://x");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "x");
  EXPECT_FALSE(c->opaque_path);
  EXPECT_EQ(c->pathname(), "");
}

// Each failure maps to one fixed reason string, so the comparison is exact. An empty input counts
// as relative, so it fails for want of a base rather than for being empty.
TEST(UrlReasons, SayWhyParsingFailed) {
  struct R {
    const char* input;
    const char* reason;
  } const cases[] = {
      {"/relative", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://u@/", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:1x/", "invalid port number"},
      {"http://1.2.3.999/", "invalid IPv4 address"},
      {"http://[::g]/", "invalid IPv6 address"},
      {"http://a|b/", "invalid domain character"},
      {"http://%ff/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto r = parse_with_reason(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.reason) << c.input;
  }
}

// The input is split on "&" and empty pieces are dropped. Each piece is cut at its first "=", so
// later ones stay in the value. "+" becomes a space before percent-decoding, so "%2B" survives as
// "+". Invalid UTF-8 is repaired after decoding, a broken escape is kept as text, and duplicate
// names keep their order.
TEST(FormUrlencoded, SplitsDecodesAndRepairs) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct F {
    const char* input;
    P expected;
  } const cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"a==b=c", {{"a", "=b=c"}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"state=%7B%22x%22%3A1%7D", {{"state", "{\"x\":1}"}}},
      {"e=%C3%A9&bad=%FFx&cut=%E2%82", {{"e", "\xC3\xA9"}, {"bad", "\xEF\xBF\xBDx"}, {"cut", "\xEF\xBF\xBD"}}},
      {"p=%zz%4", {{"p", "%zz%4"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.input), c.expected) << c.input;
}

// Unlike the form decoder, this leaves "+" alone. An escape needs two hex digits, so "%", "%4" and
// "%g1" pass through, and the "%" before "%41" stays literal. Decoded bytes may include NUL, which
// is why the expected value is built with an explicit length.
TEST(PercentDecode, DecodesBytesAndKeepsBrokenEscapes) {
  EXPECT_EQ(percent_decode("%41%62c"), "Abc");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%g1%%41"), "%g1%A");
  EXPECT_EQ(percent_decode("%00%ff"), std::string("\0\xff", 2));
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

// A cut but otherwise fitting sequence becomes one replacement. When the lead byte and the byte
// after it can never begin a valid sequence, every byte gets its own replacement, as the overlong
// and surrogate rows show.
TEST(Utf8Repair, ReplacesMaximalSubparts) {
  EXPECT_EQ(utf8_repair("ok \xC3\xA9 \xF0\x9F\x98\x80"), "ok \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_repair("\x80"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_repair("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");            // one for the cut sequence
  EXPECT_EQ(utf8_repair("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");        // overlong start
  EXPECT_EQ(utf8_repair("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_repair("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vantor::url
